// The parts of the PGP units that need no keys: command lines, gpg.conf upkeep, the message
// routines, the error dialog, and the runners against a scripted stand-in for gpg.

#include "pgp/gpg2.h"
#include "pgp/gpgerrdlgs.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>

namespace {

// Settings group "pgp" as the code under test sees it. The source installed in SetUp looks at this
// variable whenever it is asked, so a test may change values after SetUp. It outlives the single
// test, which is why SetUp clears it.
StringList settingsPgp;

// Gives a test a fresh data directory, an empty "pgp" group and emptied message and error seams,
// so that it can drive the PGP units without keys or a real gpg. A test that needs a running
// program calls fakeGpg, which points the program path at a script, and reads back through
// argvSeen what the runner passed to it.
class GpgText : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The trailing slash matters: file names are appended by plain concatenation, and the
        // runner test expects this exact text as the --homedir argument.
        home = FromPath(dir.path()) + "/";
        // Set before InitDataDirectories, so that the directories are set up in the temporary home
        // and not in the user's own.
        qputenv("VNO_DATADIR", home);
        ASSERT_TRUE(InitDataDirectories());
        GPGSetProgramPath("");
        // Replaces the wait between steps with nothing, so delays requested through this hook cost
        // the tests no time.
        GPGSetDelayFunction([](int) {});
        settingsPgp.Clear();
        SetSettingGroupSource(
            [](const AnsiString &g) { return g == "pgp" ? settingsPgp : StringList(); });
        MessageBoxSeam::clear();
        GPGErrorSeam::clear();
    }
    // The program path is global and would otherwise go on naming a script that disappears with
    // the temporary directory.
    void TearDown() override { GPGSetProgramPath(""); }

    // A stand-in for gpg: a python script that records its argv and acts on it.
    AnsiString fakeGpg(const char *body)
    {
        // The path is the same for each call, so a later script replaces the earlier one; a
        // GPGCommand that was built before then runs the new script.
        const AnsiString path = home + "fakegpg";
        QFile f(ToPath(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // This common start runs before the body, so argv.txt is written even if the body exits at
        // once. The fd_after helper turns the argument after an option into a number: for
        // "--status-fd 3" it returns 3, and it raises an error if a placeholder was left unfilled.
        f.write("#!" VNO_PYTHON "\nimport os, sys\n"
                "args = sys.argv[1:]\n"
                "open(os.path.join(os.path.dirname(sys.argv[0]), 'argv.txt'), "
                "'w').write('\\n'.join(args))\n"
                "def fd_after(opt):\n"
                "    return int(args[args.index(opt) + 1])\n");
        f.write(body);
        // Closing flushes the script to disk and must come before the run: Linux refuses to
        // execute a file that is still open for writing.
        f.close();
        ::chmod(path.constData(), 0700);
        GPGSetProgramPath(path);
        return path;
    }
    StringList argvSeen()
    {
        // Returns the arguments of the latest run, without the program name. They are stored one
        // per line, so an argument holding a line break would come back as two. If no script has
        // run, the list holds one empty entry, because splitting empty data still gives one piece.
        StringList l;
        AnsiString data;
        QFile f(ToPath(home + "argv.txt"));
        if (f.open(QIODevice::ReadOnly))
            data = f.readAll();
        for (const QByteArray &a : data.split('\n'))
            l.Add(a);
        return l;
    }

    // Deleted with its contents when the fixture object goes, so no test finds the files of
    // another.
    QTemporaryDir dir { "/tmp/vnogpg.XXXXXX" };
    AnsiString home;
};

StringList lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

} // namespace

// ---------------------------------------------------------------- command lines

TEST_F(GpgText, CommandLineIsAnArgvListWithOverrides)
{
    GPGSetProgramPath("/usr/bin/gpg");
    // The second argument is the built-in template, used here because the ini file has no
    // "encrypt" entry yet.
    GPGCommand cmd = GPGCommandLine("encrypt", GPGTemplates::encrypt);
    EXPECT_EQ(cmd.Text(),
        "/usr/bin/gpg --display-charset iso-8859-1 --status-fd %stat% --batch "
        "--no-tty -e -r %recipkey% --yes -a -t");

    // Recipients become separate arguments; blanks around the commas do not survive.
    ASSERT_TRUE(
        ReplaceFirst("%recipkey%", GPGRecipientArgs("AAAA1111BBBB2222, CCCC3333DDDD4444"), cmd));
    // The template's own "-r" stands at index 7 and serves the first recipient. The placeholder at
    // index 8 therefore grows into three arguments: the first id, another "-r" and the second id.
    // For a single id the list is just that id, as the next check shows.
    EXPECT_EQ(cmd.args.mid(7, 4),
        (QList<AnsiString> { "-r", "AAAA1111BBBB2222", "-r", "CCCC3333DDDD4444" }));
    EXPECT_EQ(GPGRecipientArgs("0x12345678"), QList<AnsiString> { "0x12345678" });

    // A value holding a placeholder is inserted once and never expanded again.
    GPGCommand sign = GPGCommandLine("clearsign", GPGTemplates::clearsign);
    ASSERT_TRUE(ReplaceFirst("%signkey%", "%signkey%", sign));
    EXPECT_FALSE(ReplaceFirst("%nothing%", "x", sign));
    EXPECT_EQ(sign.args.count("%signkey%"), 1);

    IniFile ini(GetIniFileName());
    // An entry in the ini file replaces the whole template, so the charset and status options are
    // gone from the result. Leading blanks vanish, and the quoted part stays one argument, "-r x",
    // without its quotes.
    ASSERT_TRUE(ini.WriteString("gpg", "encrypt", "  --armor -e \"-r x\" %recipkey%"));
    // An entry that is present but empty counts as an override too: the command gets no arguments
    // instead of falling back to the template.
    ASSERT_TRUE(ini.WriteString("gpg", "cencrypt", ""));
    cmd = GPGCommandLine("encrypt", GPGTemplates::encrypt);
    EXPECT_EQ(cmd.args, (QList<AnsiString> { "--armor", "-e", "-r x", "%recipkey%" }));
    EXPECT_TRUE(GPGCommandLine("cencrypt", GPGTemplates::cencrypt).args.isEmpty());
    // A placeholder glued to other text is not a placeholder.
    ASSERT_TRUE(ini.WriteString("gpg", "decrypt", "--status-fd=%stat% -d"));
    cmd = GPGCommandLine("decrypt", GPGTemplates::decrypt);
    EXPECT_FALSE(ReplaceFirst("%stat%", "3", cmd));
}

TEST_F(GpgText, KeyIdsThatCouldBeOptionsAreRefused)
{
    // Refused are the empty id, a leading dash, blanks, quotes of either kind and control
    // characters up to 0x7f. A dash is a matter of position, and angle brackets or an @ are
    // accepted because a user id can be given by its mail address.
    const struct {
        const char *id;
        bool ok;
    } cases[] = { { "0x12345678", true }, { "AAAA1111BBBB2222", true },
        { "alice@example.org", true }, { "<config@nym.example>", true }, { "", false },
        { "-r", false }, { "--homedir=/tmp", false }, { "a b", false }, { "a\tb", false },
        { "a\"b", false }, { "a'b", false }, { "a\nb", false }, { "ab\x7f", false } };
    for (const auto &c : cases)
        EXPECT_EQ(GPGValidKeyId(c.id), c.ok) << c.id;

    // An operation refuses before gpg runs and says why.
    GPGSetProgramPath("/nonexistent/gpg");
    StringList msg = lines({ "To: x", "", "body" });
    // The first id is valid and the second is not, so the list has to be checked id by id. The
    // program path is unusable on purpose: if gpg were tried first, the message would be about the
    // missing program and not the key id.
    EXPECT_FALSE(GPGEncrypt(nullptr, msg, "AAAA1111BBBB2222,--output=/tmp/x", false));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Problem! I can't pass the key id '--output=/tmp/x'"));
    EXPECT_EQ(msg, lines({ "To: x", "", "body" }));
}

TEST_F(GpgText, MissingGpgIsReportedClearly)
{
    GPGSetProgramPath("/nonexistent/gpg");
    EXPECT_FALSE(GPGFilesPresent());
    EXPECT_EQ(MessageBoxSeam::last().text,
        "Problem! The gpg program '/nonexistent/gpg' is missing or can't be run.  \n"
        "I can't complete the PGP operation! Installing GnuPG   \nshould fix this problem.     ");

    MessageBoxSeam::clear();
    GPGCommand cmd
        = GPGCommandLine("listpublickeyswithcolons", GPGTemplates::listpublickeyswithcolons);
    // The two runners report a failed start in different words, so both are checked. In either
    // case the run returns false and the system's own error text follows the program's path.
    TGPGConsole4 four(nullptr);
    QByteArray out;
    EXPECT_FALSE(four.Run(cmd, nullptr, nullptr, &out));
    EXPECT_EQ(MessageBoxSeam::last().text,
        "Error creating GPG process: \n/nonexistent/gpg: No such file or directory     ");
    TGPGConsole first(nullptr);
    StringList l;
    EXPECT_FALSE(first.RunLines(cmd, l));
    EXPECT_EQ(MessageBoxSeam::last().text,
        "CreateProcess error: \n/nonexistent/gpg: No such file or directory     ");
}

// ---------------------------------------------------------------- runners against a stand-in

TEST_F(GpgText, RunnerAddsHomeBatchAndLoopbackAndUsesItsOwnPipes)
{
    // The script reads the passphrase to its end, so the runner has to close its end of that pipe
    // or both would wait for ever. The doubled backslashes make the script print the text
    // \xe2\x80\x9c and not the bytes themselves, which is the form the runner has to turn back
    // into plain quotes.
    fakeGpg("st = os.fdopen(fd_after('--status-fd'), 'w')\n"
            "pw = os.fdopen(fd_after('--passphrase-fd'), 'rb').read()\n"
            "st.write('[GNUPG:] GOT %d\\n' % len(pw))\n"
            "st.write('[GNUPG:] FAILURE sign 67108875\\n')\n"
            "sys.stderr.write('gpg: \\\\xe2\\\\x80\\\\x9cabc\\\\xe2\\\\x80\\\\x9d and "
            "\\\\xe2\\\\x80\\\\x98def\\\\xe2\\\\x80\\\\x99\\n')\n"
            "sys.stdout.write(os.environ['LC_ALL'] + '\\n')\n");
    GPGCommand cmd = GPGCommandLine("clearsign", GPGTemplates::clearsign);
    // Just the key is filled in here. The descriptor numbers for the status and the passphrase
    // have to come from the runner, or the script would fail on int().
    ReplaceFirst("%signkey%", "0x12345678", cmd);
    TGPGConsole4 gpg(nullptr);
    const AnsiString pass = "secret words";
    const QByteArray input = "text\r\n";
    QByteArray out;
    ASSERT_TRUE(gpg.Run(cmd, &pass, &input, &out));
    EXPECT_EQ(out, "C\n");
    // "secret words" has 12 characters, so the count also shows that no line end is added to the
    // passphrase.
    EXPECT_EQ(gpg.StatusLines[0], "[GNUPG:] GOT 12");
    // A bad passphrase in gpg 2.2's words gets the classic keyword.
    EXPECT_TRUE(GPGStatusHas(gpg.StatusLines, "BAD_PASSPHRASE"));
    EXPECT_EQ(gpg.ErrorLines[0], "gpg: \"abc\" and `def'");

    const StringList argv = argvSeen();
    EXPECT_EQ(argv[0], "--homedir");
    EXPECT_EQ(argv[1], home);
    EXPECT_GE(argv.IndexOf("--pinentry-mode"), 0);
    EXPECT_EQ(argv[argv.IndexOf("--pinentry-mode") + 1], "loopback");
    // The passphrase never appears among the arguments.
    for (const AnsiString &a : argv)
        EXPECT_FALSE(a.contains("secret"));
}

TEST_F(GpgText, RunnerEdgeCases)
{
    // gpg that complains and ends without reading a large input: the run still succeeds.
    fakeGpg("sys.stderr.write('gpg: invalid option\\n')\nsys.exit(2)\n");
    GPGCommand cmd = GPGCommandLine("decrypt", GPGTemplates::decrypt);
    // 8 << 20 is 8 MiB, far more than a pipe holds, so the runner is still writing when the script
    // exits. The broken pipe that follows must neither kill the test process nor count as a failed
    // run.
    const QByteArray big(8 << 20, 'x');
    TGPGConsole4 gpg(nullptr);
    const AnsiString pass = "p";
    QByteArray out;
    // True means that the program was started and its output collected. Whether gpg itself was
    // content has to be read from ExitCode and ErrorLines.
    ASSERT_TRUE(gpg.Run(cmd, &pass, &big, &out));
    EXPECT_EQ(gpg.ErrorLines, lines({ "gpg: invalid option" }));
    EXPECT_EQ(gpg.ExitCode, 2);

    // A command line without %stat% has no status pipe; %stat% twice is filled once.
    fakeGpg("sys.stdout.write(sys.stdin.read())\nsys.stderr.write(sys.stdin.read())\n");
    GPGCommand plain { GPGExePath(), { "-d" } };
    TGPGConsole4 g2(nullptr);
    QByteArray lots;
    // About 1.1 MB in total. The script sends it all back, so a runner that waited for the exit
    // before reading would hang once the output pipe was full.
    for (int i = 0; i < 100000; ++i)
        lots += "line " + QByteArray::number(i) + "\n";
    out.clear();
    ASSERT_TRUE(g2.Run(plain, nullptr, &lots, &out));
    EXPECT_EQ(out, lots);
    EXPECT_EQ(g2.StatusLines.Count(), 0);

    GPGCommand twice { GPGExePath(), { "--status-fd", "%stat%", "--x", "%stat%" } };
    TGPGConsole g3(nullptr);
    StringList l;
    ASSERT_TRUE(g3.RunLines(twice, l));
    const StringList argv = argvSeen();
    // Descriptors 0 to 2 are the standard streams, so the status pipe arrives in the child as 3.
    // Options are looked up by name because the runner puts arguments of its own in front.
    EXPECT_EQ(argv[argv.IndexOf("--status-fd") + 1], "3");
    EXPECT_EQ(argv[argv.IndexOf("--x") + 1], "%stat%");

    // The first-generation line reader drops an unterminated last fragment.
    fakeGpg("sys.stdout.write('one\\r\\ntwo\\nthree')\n");
    TGPGConsole g4(nullptr);
    StringList got;
    ASSERT_TRUE(g4.RunLines(GPGCommand { GPGExePath(), {} }, got));
    // Both line endings are accepted: "one" ended in CR LF and comes back without the CR.
    EXPECT_EQ(got, lines({ "one", "two" }));

    // A passphrase for a command without a passphrase pipe goes nowhere.
    MessageBoxSeam::clear();
    TGPGConsole4 g5(nullptr);
    // The command has no --passphrase-fd, so there is no pipe to write to. The run is reported as
    // failed instead of going on without the passphrase.
    EXPECT_FALSE(g5.Run(GPGCommand { GPGExePath(), { "-c" } }, &pass, nullptr, &out));
    EXPECT_EQ(
        MessageBoxSeam::last().text, "Error sending the passphrase to GPG: \nBroken pipe     ");
}

// The stand-in gpg of the blocking run takes a while; that of the run that keeps the windows
// turning ends only once the test's timer has run (it waits for the timer's mark, a minute at
// most): however fast the machine, the turn is seen, and only a turn lets it end.
TEST_F(GpgText, OnlyTheMessageRunnerKeepsTheWindowsAlive)
{
    fakeGpg("import time\n"
            "d = os.path.dirname(sys.argv[0])\n"
            "if os.path.exists(os.path.join(d, 'gated')):\n"
            "    for i in range(6000):\n"
            "        if os.path.exists(os.path.join(d, 'ticked')):\n"
            "            break\n"
            "        time.sleep(0.01)\n"
            "else:\n"
            "    time.sleep(0.3)\n");
    // The home's first preparation keeps the windows turning while the agent reloads; it is done
    // before the clock starts, so that only the runs themselves are judged.
    ASSERT_TRUE(GPGPrepareHome());
    bool ticked = false;
    // A zero timer fires at the next turn of the event loop and not before. It is still pending
    // during the first run, so the flag tells whether that run processed events.
    QTimer::singleShot(0, [&] {
        ticked = true;
        vnotest::writeFile(ToPath(home + "ticked"), "ticked");
    });
    TGPGConsole blocking(nullptr);
    StringList l;
    ASSERT_TRUE(blocking.RunLines(GPGCommand { GPGExePath(), {} }, l));
    EXPECT_FALSE(ticked);
    // The gate is set up between the two runs. If it existed earlier, the blocking run would sit
    // in the script's loop until that gave up, since nothing would fire the timer.
    ASSERT_TRUE(vnotest::writeFile(ToPath(home + "gated"), "gated"));
    TGPGConsole4 alive(nullptr);
    QByteArray out;
    ASSERT_TRUE(alive.Run(GPGCommand { GPGExePath(), {} }, nullptr, nullptr, &out));
    EXPECT_TRUE(ticked);
}

// ---------------------------------------------------------------- gpg.conf

TEST_F(GpgText, GpgConfRewrite)
{
    settingsPgp.SetValue("pubring", "/Home/User Name/Keys/PubRing.kbx");
    settingsPgp.SetValue("secring", "/Home/User Name/Keys/SecRing.gpg");
    settingsPgp.SetValue("defkey", "0xAAAA1111BBBB2222");
    const AnsiString header = "# VN maintains the values for keyring, secret-keyring,\r\n"
                              "# and default-key. If you add or modify values ABOVE these\r\n"
                              "# entries, do so with extreme care. Items added below these\r\n"
                              "# will be deleted.\r\n";
    const AnsiString managed = "keyring /Home/User Name/Keys/PubRing.kbx\r\n"
                               "default-key 0xAAAA1111BBBB2222\r\n";
    // The defaults appear just for a missing file. In the second case the comment and the blank
    // line are dropped, the keyserver line is kept, and "default-key" starts the managed part. In
    // the last case "secret-keyring" starts it, so the "no-greeting" below is lost while the line
    // above survives. Output lines end in CR LF whatever the input used.
    const struct {
        const char *before;
        AnsiString after;
    } cases[] = {
        // No file: the defaults, then the managed lines (paths keep their case, no secret ring).
        { nullptr,
            header
                + "display-charset iso-8859-1\r\nno-greeting\r\nno-mdc-warning\r\n"
                  "trust-model always\r\nno-default-keyring\r\n"
                + managed },
        { "# old comment\n\nkeyserver hkp://keys.example\ndefault-key 0x1\nkeyring /old\n",
            header + "keyserver hkp://keys.example\r\n" + managed },
        // "Keyring" in capitals starts the managed part; everything below it goes.
        { "no-greeting\nKeyring /x\nkeyserver k\n", header + "no-greeting\r\n" + managed },
        // default-keyserver-url is a user option, not the managed default-key.
        { "default-keyserver-url hkp://x\nsecret-keyring /old/sec\nno-greeting\n",
            header + "default-keyserver-url hkp://x\r\n" + managed },
    };
    for (const auto &c : cases) {
        // Without this the "no file" case would find a file if the order changed, and one case
        // could inherit the result of another.
        QFile::remove(ToPath(GPGConfPath()));
        if (c.before) {
            // The inner scope closes and flushes the file before GPGWriteConf reads it.
            QFile f(ToPath(GPGConfPath()));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.before);
        }
        ASSERT_TRUE(GPGWriteConf());
        QFile f(ToPath(GPGConfPath()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.after) << (c.before ? c.before : "(no file)");
    }
    // A long key id reads back whole.
    EXPECT_EQ(GPGConfDefaultKey(), "0xAAAA1111BBBB2222");
    // The file left by the last case has no trust-model line, and a missing option reads as empty
    // text.
    EXPECT_EQ(GPGConfTrustModel(), "");
    QFile f(ToPath(GPGConfPath()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Option names are matched whole and without regard to case, and the blanks around name and
    // value are dropped. The first line must not be taken for default-key although it begins with
    // the same letters.
    f.write("default-keyserver-url hkp://x\n  DEFAULT-KEY   0x12345678  \n  Trust-Model  always\n");
    f.close();
    EXPECT_EQ(GPGConfDefaultKey(), "0x12345678");
    EXPECT_EQ(GPGConfTrustModel(), "always");

    // A value holding a line break never becomes a second option line.
    settingsPgp.SetValue("defkey", "0x1\nexec-path /tmp");
    ASSERT_TRUE(GPGWriteConf());
    QFile g(ToPath(GPGConfPath()));
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_FALSE(g.readAll().contains("exec-path"));
}

TEST_F(GpgText, CheckSetupStopsAtTheFirstProblem)
{
    // The group is still empty here, and a missing "pgp" value counts as not enabled.
    TGPG off;
    EXPECT_FALSE(off.CheckSetup());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Problem! You are trying to use PGP but PGP isn't enabled!"));
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);

    settingsPgp.SetValue("pgp", "1");
    settingsPgp.SetValue("pubring", home + "pubring.kbx");
    settingsPgp.SetValue("secring", home + "secring.gpg");
    settingsPgp.SetValue("defkey", "0x12345678");
    MessageBoxSeam::clear();
    // The program is unusable as well, yet the message expected below is about the secret keyring:
    // that check comes before the one for gpg.
    GPGSetProgramPath("/nonexistent/gpg");
    TGPG noRing;
    EXPECT_FALSE(noRing.CheckSetup());
    EXPECT_EQ(MessageBoxSeam::last().text,
        "Problem! You secret keyring, " + home
            + "secring.gpg, doesn't exist!  \n"
              "To use PGP, You'll have to fix that in the Options Dialog.     ");

    // Masking is on when the value is missing and also when it can't be read as a number, as with
    // "x"; "0" turns it off.
    EXPECT_TRUE(TGPG().MaskVersion());
    settingsPgp.SetValue("maskver", "0");
    EXPECT_FALSE(TGPG().MaskVersion());
    settingsPgp.SetValue("maskver", "x");
    EXPECT_TRUE(TGPG().MaskVersion());
}

// ---------------------------------------------------------------- message routines

TEST_F(GpgText, MessageRoutines)
{
    StringList msg = lines({ "To: a", "", "body", "-- ", "sig 1", "sig 2" });
    StringList sig, headers;
    // The signature block goes first, from the "-- " line to the end, and then the headers. The
    // blank line that ends the headers moves with them, so the body is left alone in msg.
    GPGSplitSignatureBlock(sig, msg);
    EXPECT_EQ(sig, lines({ "-- ", "sig 1", "sig 2" }));
    SplitMessageHeaders(headers, msg);
    EXPECT_EQ(headers, lines({ "To: a", "" }));
    EXPECT_EQ(msg, lines({ "body" }));

    StringList tail = lines({ "a", "", "  ", "" });
    // A line of blanks counts as empty, so the three trailing lines shrink to one.
    EndWithSingleBlankLine(tail);
    EXPECT_EQ(tail, lines({ "a", "" }));

    StringList armoured = lines({ "before", "-----BEGIN PGP MESSAGE-----", "", "abc", "**", "def",
        "-----END PGP MESSAGE-----", "after" });
    StringList block;
    // The result is the index where the block began, and the block is cut out of the list. The
    // caller can thus insert the decrypted text at that place, as is done below with 1. The "**"
    // line is dropped because it can't be armour data.
    EXPECT_EQ(GPGExtractArmorBlock(armoured, block), 1);
    EXPECT_EQ(block,
        lines({ "-----BEGIN PGP MESSAGE-----", "", "abc", "def", "-----END PGP MESSAGE-----" }));
    EXPECT_EQ(armoured, lines({ "before", "after" }));
    // Blank lines at both ends of the inserted text are left out, so just "x" and "y" arrive.
    GPGInsertLinesAt(armoured, lines({ "", "x", "y", " " }), 1);
    EXPECT_EQ(armoured, lines({ "before", "x", "y", "after" }));

    // In quoted-printable text "=3D" stands for "=". The padding at the end of the data and the
    // checksum line are repaired, while "ab=3Dcd" in the middle stays as it is.
    StringList qp = lines({ "-----BEGIN PGP MESSAGE-----", "ab=3Dcd", "xyz=3D=3D", "=3DAbCd",
        "-----END PGP MESSAGE-----" });
    GPGRepairArmorTail(qp);
    EXPECT_EQ(qp,
        lines({ "-----BEGIN PGP MESSAGE-----", "ab=3Dcd", "xyz==", "=AbCd",
            "-----END PGP MESSAGE-----" }));

    StringList v = lines({ "x", "Version: GnuPG v2", "Version: 2" });
    EXPECT_TRUE(GPGMaskArmorVersion(v));
    EXPECT_EQ(v, lines({ "x", "Version: N/A", "Version: 2" }));

    EXPECT_TRUE(
        GPGIsPGPMessage(lines({ "-----begin pgp message-----", "-----END PGP MESSAGE-----" })));
    EXPECT_FALSE(
        GPGIsPGPMessage(lines({ "-----END PGP MESSAGE-----", "-----BEGIN PGP MESSAGE-----" })));
    EXPECT_TRUE(GPGIsPGPSignedMessage(
        lines({ "-----BEGIN PGP SIGNED MESSAGE-----", "-----END PGP SIGNATURE-----" })));

    // The report starts at "Signature made", so the armour line before it is left out, and so is
    // the line without the "gpg: " prefix. Two lines remain, which with the title and the closing
    // "Verified" line makes four. Without a signature line the report is empty, title included.
    StringList errs = lines({ "gpg: armor header", "gpg: Signature made Mon", "  not gpg",
        "gpg: Good signature from \"A\"" });
    const StringList report = GPGBuildVerifyReport(errs);
    ASSERT_EQ(report.Count(), 4);
    EXPECT_EQ(report[0], "*** PGP SIGNATURE VERIFICATION ***");
    EXPECT_EQ(report[1], "*** Signature made Mon");
    EXPECT_EQ(report[2], "*** Good signature from \"A\"");
    EXPECT_TRUE(report[3].startsWith("*** Verified "));
    StringList none = lines({ "gpg: no signature" });
    EXPECT_EQ(GPGBuildVerifyReport(none).Count(), 0);
}

// ---------------------------------------------------------------- error dialog

TEST_F(GpgText, ErrorDialog)
{
    TGPGerrDlg bare(nullptr, lines({ "gpg: short" }), StringList());
    // The dialog is never shown, so isVisible would be false in both cases; isVisibleTo asks
    // whether the button would appear with its parent.
    EXPECT_FALSE(bare.StatusBtn->isVisibleTo(&bare));
    // Called directly because it sets the width, which otherwise would wait for the dialog to
    // open. Short text still gets at least 400 pixels, and a long line widens the dialog beyond
    // its own length.
    bare.FormShow();
    EXPECT_GE(bare.width(), 400);
    EXPECT_EQ(bare.windowTitle(), QStringLiteral("GPG Error"));

    const AnsiString longLine = "gpg: " + AnsiString(300, 'w');
    TGPGerrDlg dlg(nullptr, lines({ "gpg: one", longLine }), lines({ "[GNUPG:] A", "[GNUPG:] B" }));
    EXPECT_TRUE(dlg.StatusBtn->isVisibleTo(&dlg));
    dlg.FormShow();
    EXPECT_GT(
        dlg.width(), QFontMetrics(dlg.ErrorBox->font()).horizontalAdvance(ToQString(longLine)));
    dlg.StatusBtn->click();
    EXPECT_EQ(dlg.StatusBtn->text(), QStringLiteral("Less..."));
    EXPECT_EQ(dlg.ShownLines(),
        lines({ "gpg: one", longLine, "", "-------------------", "", "[GNUPG:] A", "[GNUPG:] B" }));
    dlg.StatusBtn->click();
    EXPECT_EQ(dlg.StatusBtn->text(), QStringLiteral("More..."));
    EXPECT_EQ(dlg.ShownLines(), lines({ "gpg: one", longLine }));

    // The first line of dashes separates errors from status lines and belongs to neither. A later
    // one is ordinary status text and is kept.
    ShowGPGErrorText(nullptr, lines({ "A", "-----", "B", "-----", "C" }));
    ASSERT_EQ(GPGErrorSeam::shown().size(), 1);
    EXPECT_EQ(GPGErrorSeam::shown()[0].errorLines, lines({ "A" }));
    EXPECT_EQ(GPGErrorSeam::shown()[0].statusLines, lines({ "B", "-----", "C" }));
}

// The Secure Mode passphrase dialog driven as a user drives it: what each mode shows, what it
// refuses, what it hands back, and that the secrets leave the controls. The dialogs on the real
// gpg path are tested in test_securemode.

#include "store/dbsecmodedlgs.h"
#include "store/vndbs.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/qtinternals.h"
#include "secmodedriver.h"
#include "shell/global.h"
#include "support/testutil.h"
#include "support/xsession.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>

using storetest::SecModeDriver;

namespace {

class DataDir : public ::testing::Environment {
public:
    QTemporaryDir dir;
    void SetUp() override
    {
        qputenv("VNO_DATADIR", FromPath(dir.path() + "/"));
        ASSERT_TRUE(InitDataDirectories());
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new DataDir);

AnsiString shown(const char *text)
{
    return AnsiString(text) + "     ";
}

QStringList shownTexts()
{
    QStringList out;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        out << QString::fromLatin1(r.text);
    return out;
}

class SecModeDlg : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        QFile::remove(ToPath(GetIniFileName()));
    }
    void TearDown() override { QFile::remove(ToPath(GetIniFileName())); }

    // A dialog shown without its own loop, so the test can press its buttons.
    std::unique_ptr<TDBSecModeDlg> open(int mode)
    {
        auto d = std::make_unique<TDBSecModeDlg>(nullptr);
        d->SetMode(mode);
        d->show();
        return d;
    }
    static void type(QWidget *memo, const char *text) { QTest::keyClicks(memo, text); }
};

} // namespace

TEST(PassphraseQuality, BitsOfTheClassesUsed)
{
    const struct {
        const char *text;
        int quality;
    } cases[] = {
        { "", 0 }, { "a", 3 }, { "ab", 7 }, { "abcdefgh", 28 },
        { "Abcdefg1", 39 }, // eight bytes over 85 values
        { "Abcdefgh1", 44 }, // nine bytes, N = 85: the first character counts like the others
        { "Pass,word;Mix3d!", 79 }, // sixteen bytes, N = 85
        { "abcdefghijklmnopqrstuvwxyzab", 100 },
        { "abcdefghijklmnopqrstuvwxyzabcdefgh", 100 }, // never above a full meter
        { "\xE9\xE8", 10 }, // high-bit bytes: N = 128, 14 bits
    };
    for (const auto &c : cases)
        EXPECT_EQ(PassphraseQuality(c.text), c.quality) << c.text;
    // One control character: 5 bits, 3 percent after rounding down.
    EXPECT_EQ(PassphraseQuality(AnsiString("\x01", 1)), 3);
    // A digit and a blank share a class.
    EXPECT_EQ(PassphraseQuality("a1"), PassphraseQuality("a "));
    EXPECT_EQ(PassphraseQuality("a1"), 8);
}

// Each mode's caption, prompt and controls.
TEST_F(SecModeDlg, ModesShowTheirOwnTextsAndControls)
{
    const struct {
        int mode;
        const char *caption;
        const char *label;
        bool meterAndConfirm;
        bool quitBox;
    } cases[] = {
        { 1, " Secure Mode ", "&Enter encryption passphrase :", true, false },
        { 2, " Veltane Secure Mode ", "&Enter decryption passphrase :", false, false },
        { 3, " Secure Mode Change Passphrase ", "&Enter new passphrase :", true, false },
        { 4, " Secure Mode Permission ",
            "In order to quit Secure Mode or change the passphrase you need to enter the current "
            "passphrase now :",
            false, true },
    };
    for (const auto &c : cases) {
        auto d = open(c.mode);
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(d->windowTitle(), QString::fromLatin1(c.caption));
        EXPECT_EQ(d->Label2->text(), QString::fromLatin1(c.label));
        EXPECT_EQ(d->QualityBox->isVisible(), c.meterAndConfirm);
        EXPECT_EQ(d->Cnfirm->isVisible(), c.meterAndConfirm);
        EXPECT_EQ(d->Label3->isVisible(), c.meterAndConfirm);
        EXPECT_EQ(d->ClearBox->isVisible(), c.quitBox);
        EXPECT_TRUE(d->HideTypeBox->isChecked());
        EXPECT_EQ(d->OkBtn->text(), "&Ok");
        EXPECT_EQ(d->CancelBtn->text(), "&Cancel");
        EXPECT_TRUE(d->OkBtn->isDefault());
        EXPECT_EQ(d->QualityBox->title(), "Passphrase Quality");
        EXPECT_EQ(d->Label3->text(), "&Confirmation :");
        EXPECT_EQ(d->ClearBox->text(), "&Quit Secure Mode");
        // Laid out from the texts: nothing cut, each control below the one before it, the
        // buttons at the foot with no empty band under them, and the whole form on a
        // 1024x768 screen even at twice the scale (512x384 of the form's own pixels).
        EXPECT_EQ(vnotest::ElidedItemTexts(static_cast<QWidget *>(d.get())), QStringList());
        EXPECT_GE(d->width(), 355);
        EXPECT_LE(d->width(), 512);
        EXPECT_LE(d->height(), 384);
        EXPECT_LE(d->sizeHint().width(), 512);
        EXPECT_LE(d->sizeHint().height(), 384);
        EXPECT_GT(d->Phrase->y(), d->Label2->geometry().bottom());
        EXPECT_GE(d->Phrase->height(), 2 * d->Phrase->fontMetrics().lineSpacing());
        EXPECT_GT(d->OkBtn->y(), d->Phrase->geometry().bottom());
        if (c.meterAndConfirm) {
            EXPECT_GT(d->OkBtn->y(), d->Cnfirm->geometry().bottom());
        }
        EXPECT_EQ(d->CancelBtn->y(), d->OkBtn->y());
        EXPECT_GT(d->CancelBtn->x(), d->OkBtn->geometry().right());
        EXPECT_LE(d->CancelBtn->geometry().right(), d->width());
        const int band = d->height() - 1 - d->OkBtn->geometry().bottom();
        EXPECT_GE(band, 0);
        EXPECT_LE(band, d->layout()->contentsMargins().bottom() + 2);
        if (c.mode == 4) {
            EXPECT_TRUE(d->Label2->wordWrap());
            EXPECT_LT(d->HideTypeBox->geometry().bottom(), d->Phrase->y());
            EXPECT_GT(d->HideTypeBox->y(), d->Label2->geometry().bottom());
            EXPECT_EQ(d->ClearBox->geometry().center().y(), d->OkBtn->geometry().center().y());
        }
    }
}

// Hidden typing paints the letters in the box's own colour; the confirmation follows.
TEST_F(SecModeDlg, HideTypingAndTheMeter)
{
    auto d = open(1);
    const QColor base = d->Phrase->palette().color(QPalette::Base);
    EXPECT_EQ(d->Phrase->palette().color(QPalette::Text), base);
    EXPECT_EQ(d->Cnfirm->palette().color(QPalette::Text), base);
    d->HideTypeBox->click();
    EXPECT_EQ(d->Phrase->palette().color(QPalette::Text), QColor(Qt::black));
    EXPECT_EQ(d->Cnfirm->palette().color(QPalette::Text), QColor(Qt::black));
    d->HideTypeBox->click();
    EXPECT_EQ(d->Phrase->palette().color(QPalette::Text), base);

    type(d->Phrase, "abcdefgh");
    EXPECT_EQ(d->ProgressBar1->value(), 28);
    type(d->Phrase, "ijklmnopqrstuvwxyzab");
    EXPECT_EQ(d->ProgressBar1->value(), 100);
}

// Modes 1 and 3: an empty entry keeps the confirmation; a short or mismatched one wipes both
// memos and the meter; the accepted passphrase is handed over.
TEST_F(SecModeDlg, NewPassphraseChecks)
{
    for (int mode : { 1, 3 }) {
        SCOPED_TRACE(mode);
        MessageBoxSeam::clear();
        IniFile(GetIniFileName()).WriteString("advanced", "minpassphraselength", "6");
        auto d = open(mode);
        EXPECT_EQ(d->MinLength, 6);

        type(d->Cnfirm, "kept");
        d->OkBtn->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->Cnfirm->toPlainText(), "kept");
        EXPECT_TRUE(d->Phrase->hasFocus() || !QApplication::focusWidget());

        type(d->Phrase, "short");
        EXPECT_GT(d->ProgressBar1->value(), 0);
        d->OkBtn->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(d->Phrase->toPlainText().isEmpty());
        EXPECT_TRUE(d->Cnfirm->toPlainText().isEmpty());
        EXPECT_EQ(d->ProgressBar1->value(), 0);

        type(d->Phrase, "long enough");
        type(d->Cnfirm, "long enougH");
        d->OkBtn->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(d->Phrase->toPlainText().isEmpty());
        EXPECT_TRUE(d->Cnfirm->toPlainText().isEmpty());
        EXPECT_EQ(d->ProgressBar1->value(), 0);
        EXPECT_TRUE(d->Passphrase.isEmpty());

        type(d->Phrase, "long enough");
        type(d->Cnfirm, "long enough");
        d->OkBtn->click();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), mrOk);
        EXPECT_EQ(d->Passphrase, "long enough");

        EXPECT_EQ(shownTexts(),
            QStringList({ shown("Enter a passphrase or click Cancel!"),
                shown("Your passphrase needs to be at least 6 characters long!"),
                shown("Your passphrase entries don't match.") }));
        for (const MessageBoxRecord &r : MessageBoxSeam::shown()) {
            EXPECT_EQ(r.type, mtInformation);
            EXPECT_EQ(r.buttons, mbOK);
        }

        // Deleting the dialog wipes what it held.
        d->WipeEntries();
        EXPECT_TRUE(d->Passphrase.isEmpty());
    }
}

// A new passphrase must survive as the 8-bit text it is used as: letters that would all turn
// into "?" are refused; accented Latin letters are fine.
TEST_F(SecModeDlg, NewPassphraseKeepsEveryLetter)
{
    auto d = open(1);
    const QString cyrillic = QString::fromUtf8("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c");
    d->Phrase->setPlainText(cyrillic);
    d->Cnfirm->setPlainText(cyrillic);
    d->OkBtn->click();
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->Phrase->toPlainText().isEmpty());
    EXPECT_EQ(shownTexts(),
        QStringList { shown("Sorry, your passphrase holds characters I can't use. Please choose "
                            "other characters.") });

    const QString latin = QString::fromUtf8("caf\xc3\xa9 cr\xc3\xa8me");
    d->Phrase->setPlainText(latin);
    d->Cnfirm->setPlainText(latin);
    d->OkBtn->click();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->Passphrase, AnsiString("caf\xe9 cr\xe8me"));
}

// Without the setting every non-empty passphrase is long enough; Cancel checks nothing.
TEST_F(SecModeDlg, DefaultMinimumAndCancel)
{
    auto d = open(1);
    EXPECT_EQ(d->MinLength, 1);
    type(d->Phrase, "x");
    type(d->Cnfirm, "y");
    d->CancelBtn->click();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), mrCancel);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    d = open(1);
    type(d->Phrase, "x");
    type(d->Cnfirm, "x");
    d->OkBtn->click();
    EXPECT_EQ(d->result(), mrOk);
    EXPECT_EQ(d->Passphrase, "x");
}

// Mode 2: an empty entry is refused; Return in the memo presses OK; pasted line breaks do not
// end up in the passphrase.
TEST_F(SecModeDlg, OpenPromptAndReturnKey)
{
    auto d = open(2);
    QTest::keyClick(d->Phrase, Qt::Key_Return);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(shownTexts(), QStringList { shown("Enter a passphrase or click Cancel!") });

    QApplication::clipboard()->setText(QStringLiteral("pasted\r\nline"));
    d->Phrase->paste();
    QApplication::clipboard()->clear();
    EXPECT_EQ(d->Phrase->toPlainText(), "pastedline");
    QTest::keyClick(d->Phrase, Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), mrOk);
    EXPECT_EQ(d->Passphrase, "pastedline");
}

// Under a toolkit other than the one the program was built against, the passphrase field leaves
// the toolkit's private text store alone, and works all the same: typed letters, edits, Return
// for OK, the passphrase taken whole, and the field blanked when it is done.
TEST_F(SecModeDlg, ThePassphraseFieldWorksWithoutTheToolkitsInternals)
{
    qtinternals::ForceOff(true);
    ASSERT_FALSE(qtinternals::Usable());
    auto d = open(1);
    type(d->Phrase, "secret wordz");
    QTest::keyClick(d->Phrase, Qt::Key_Backspace);
    QTest::keyClick(d->Phrase, Qt::Key_S);
    type(d->Cnfirm, "secret words");
    EXPECT_EQ(d->Phrase->Text(), AnsiString("secret words"));
    EXPECT_TRUE(d->Phrase->Representable());
    QTest::keyClick(d->Cnfirm, Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), mrOk);
    EXPECT_EQ(d->Passphrase, AnsiString("secret words"));
    d->Phrase->Wipe();
    EXPECT_EQ(d->Phrase->toPlainText().trimmed(), QString());
    qtinternals::ForceOff(false);
    EXPECT_EQ(qtinternals::Usable(), QString::fromLatin1(qVersion()) == QT_VERSION_STR);
}

// Mode 4: an empty entry is no bad passphrase; the third bad one closes the dialog as
// cancelled.
TEST_F(SecModeDlg, PermissionCountsBadPassphrases)
{
    auto d = open(4);
    d->Passphrase = "current";
    d->OkBtn->click();
    EXPECT_EQ(d->BadCount, 0);
    for (int i = 1; i <= 3; ++i) {
        type(d->Phrase, "wrong");
        d->OkBtn->click();
        EXPECT_EQ(d->BadCount, i);
        EXPECT_TRUE(d->Phrase->toPlainText().isEmpty());
        EXPECT_EQ(d->isVisible(), i < 3);
    }
    EXPECT_EQ(d->result(), mrCancel);
    EXPECT_EQ(shownTexts(),
        QStringList({ shown("Enter a passphrase or click Cancel!"), shown("Bad passphrase!"),
            shown("Bad passphrase!"), shown("Bad passphrase!") }));

    // The right one goes on; with the quit box it asks first, and No keeps the dialog open.
    MessageBoxSeam::clear();
    d = open(4);
    d->Passphrase = "current";
    type(d->Phrase, "current");
    d->OkBtn->click();
    EXPECT_EQ(d->result(), mrOk);

    d = open(4);
    d->Passphrase = "current";
    d->ClearBox->setChecked(true);
    type(d->Phrase, "current");
    MessageBoxSeam::queueAnswer(mrNo);
    d->OkBtn->click();
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->Phrase->toPlainText().isEmpty());
    type(d->Phrase, "current");
    MessageBoxSeam::queueAnswer(mrYes);
    d->OkBtn->click();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), TDBSecModeDlg::mrQuitSecureMode);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("IMPORTANT!\nI'm going to CANCEL Secure Mode. Your database will no longer   \nbe "
              "encrypted between sessions. Is that what you want?"));
    EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
}

// The prompt at open, run modally: OK hands over the text and leaves nothing in the dialog;
// Cancel hands over nothing.
TEST_F(SecModeDlg, AskPassphraseRunsModally)
{
    SecModeDriver driver;
    driver.steps = { SecModeDriver::enter(""), SecModeDriver::typeReturn("typed words") };
    AnsiString pass = "left over";
    EXPECT_TRUE(SecModeAskPassphrase(nullptr, pass));
    EXPECT_EQ(pass, "typed words");
    EXPECT_EQ(driver.modes, QList<int>({ 2, 2 }));
    EXPECT_EQ(driver.captions.first(), " Veltane Secure Mode ");

    driver.steps = { SecModeDriver::cancel() };
    EXPECT_FALSE(SecModeAskPassphrase(nullptr, pass));
    EXPECT_TRUE(pass.isEmpty());
    EXPECT_EQ(driver.unexpected, 0);
}

// ---- typed through on a real X server ------------------------------------------------------

namespace {

// What a round of a flow types, and when.
struct KeyFlow
{
    const char *kind;
    const char *firstDialog;   // the dialog the round begins with
    QStringList first;         // xdotool's words when it has the keyboard
    const char *boxToType;     // a box the user answers with Return and types on at once
    QStringList afterBox;
    const char *lastBox;       // the box that ends the round
};

// One xdotool run at its fastest that presses the keys of the words in turn (letters and
// digits, each its own key; "Return" and "Tab" as such).
QStringList typed(std::initializer_list<const char *> words)
{
    QStringList out { "key", "--delay", "0" };
    for (const char *w : words) {
        const QString word = QString::fromLatin1(w);
        if (word == "Return" || word == "Tab")
            out << word;
        else
            for (const QChar c : word)
                out << QString(c);
    }
    return out;
}

const KeyFlow kKeyFlows[] = {
    { "change", "Secure Mode Permission",
      typed({ "OLDPASS", "Return", "NEWPASS2", "Tab", "NEWPASS2", "Return" }), nullptr, {},
      "box: Secure Mode is set!" },
    { "set", "Secure Mode", typed({ "SETPASS1", "Tab", "SETPASS1", "Return" }), nullptr, {},
      "box: Secure Mode is set!" },
    { "startup", "Veltane Secure Mode", typed({ "WRONG1", "Return" }),
      "box: Wrong passphrase! You have 2 tries left.", typed({ "Return", "NEWPASS2", "Return" }),
      "box: I can't open" },
};

// What the round must end with: the whole passphrase. Every key was typed while a window of the
// program held the keyboard, so nothing short of it is a pass.
bool whole(const char *kind, const QByteArray &result)
{
    const QByteArray k(kind);
    if (k == "change")
        return result == "result changed=1 stored=NEWPASS2 text=";
    if (k == "set")
        return result == "result changed=1 stored=SETPASS1 text=";
    return result == "result asked=WRONG1,NEWPASS2";
}

void typeThrough(const KeyFlow &flow, bool windowManager)
{
    vnotest::XSession x(windowManager);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server, xdotool or window manager to type with";
    QTemporaryDir data;
    QProcessEnvironment env = x.environment();
    env.insert("VNO_DATADIR", data.path() + "/");
    vnotest::XProgram helper(x);
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(VNO_SECMODEKEYS_X11), { QString::fromLatin1(flow.kind) });
    ASSERT_TRUE(helper.waitForStarted(10000));
    vnotest::LineReader out(helper);
    QByteArray line;
    ASSERT_TRUE(out.until("ready", line)) << out.all().constData()
                                          << helper.readAllStandardError().constData();
    auto xdo = [&](const QStringList &words) {
        int rc = -1;
        x.run(QStringList { "xdotool" } + words, &rc);
        EXPECT_EQ(rc, 0) << words.join(' ').toStdString();
    };
    const int rounds = vnotest::KeyRounds(2);
    int good = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        helper.write("go\n");
        bool typed = false;
        QByteArray result;
        QList<QByteArray> elsewhere, strayBoxes;
        while (out.next(line, 30000)) {
            if (line.startsWith("text: ")) {
                elsewhere << line;
            } else if (line.startsWith("result")) {
                result = line;
                break;
            } else if (line == QByteArray("dialog up ") + flow.firstDialog && !typed) {
                typed = true;
                xdo(flow.first);
            } else if (flow.boxToType && line == QByteArray("dialog up ") + flow.boxToType) {
                xdo(flow.afterBox);
            } else if (line.startsWith(QByteArray("dialog up ") + flow.lastBox)) {
                xdo({ "key", "Return" });
            } else if (line.startsWith("dialog up box: ")) {
                strayBoxes << line;
                xdo({ "key", "Return" });
            }
        }
        // The step has ended: the next word typed reaches the message under it (at the
        // start-up, the window that opened as the prompt took a passphrase), and the keyboard
        // rests on a window the user sees.
        bool after = false;
        if (!result.isEmpty()) {
            const QByteArray word = "after" + QByteArray(1, char('a' + round % 26));
            xdo({ "type", "--delay", "20", QString::fromLatin1(word) });
            while (!after && out.next(line, 20000))
                after = line.startsWith("text: ") && line.endsWith(word);
            EXPECT_TRUE(after) << "a word typed after the step never reached the message\n"
                               << out.all().constData();
            helper.stepsEnded();
        }
        // Never a key of the passphrase in the message; the passphrase whole or not at all.
        EXPECT_TRUE(elsewhere.isEmpty()) << elsewhere.join('\n').constData();
        EXPECT_TRUE(strayBoxes.isEmpty()) << strayBoxes.join('\n').constData();
        EXPECT_TRUE(whole(flow.kind, result)) << result.constData();
        if (elsewhere.isEmpty() && strayBoxes.isEmpty() && whole(flow.kind, result) && after)
            ++good;
        if (result.isEmpty())
            break;
    }
    helper.end(20000);
    EXPECT_EQ(good, rounds) << out.all().constData();
    std::printf("[ keys    ] %s%s: %d of %d rounds whole\n", flow.kind,
                windowManager ? " (window manager)" : "", good, rounds);
}

} // namespace

// Typed at xdotool's fastest through each step that ends in a passphrase field: every key of a
// passphrase reaches its field, whole and in order, and none the message under it.
TEST(SecModeKeysX11, EveryKeyReachesThePassphraseFieldItWasTypedFor)
{
    for (const KeyFlow &flow : kKeyFlows)
        for (const bool wm : { false, true }) {
            SCOPED_TRACE(std::string(flow.kind) + (wm ? " with a window manager" : ""));
            typeThrough(flow, wm);
        }
}

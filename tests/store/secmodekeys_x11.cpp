// The Secure Mode dialogs on a real X server, for the test that types through them with real
// key events (xdotool). A window with a text editor stands for the compose window; a stand-in
// for gpg keeps the passphrase in memory.
//
//   secmodekeys_x11 change|set|startup      (DISPLAY and VNO_DATADIR name the server and a
//                                            temporary data folder)
//
// Each line "go" on the standard input runs one round: change: the Secure Mode command on a
// database in Secure Mode (permission, then the new passphrase); set: the same on a plain one;
// startup: the open of an encrypted database (its passphrase is refused once, and the second
// one ends the open); as in the program, the window with the editor opens as the first prompt
// takes a passphrase, and stays. It prints "dialog up <title>" each time a modal window takes
// the keyboard (a box: "dialog up box: <text>"), "text: <text>" when the editor changes, and
// "result ..." at the end of the round.

#include "store/dbsecmodedlgs.h"
#include "store/vndbs.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// Secure Mode without gpg: the passphrase is kept as it is, a sealed file is a marker and the
// image.
class Sealing : public TSecureModeCrypto
{
public:
    AnsiString stored;
    QList<AnsiString> asked;
    int decrypts = 0;
    AnsiString problem;

    bool IsOpenPGPFile(const AnsiString &f) override
    {
        QFile file(ToPath(f));
        return file.open(QIODevice::ReadOnly) && file.read(7) == "FAKEPGP";
    }
    bool AskPassphrase(QWidget *owner, AnsiString &passphrase) override
    {
        const bool ok = SecModeAskPassphrase(owner, passphrase);
        if (ok)
            asked << passphrase;
        return ok;
    }
    bool DecryptDatabase(TVNDB *, const AnsiString &) override
    {
        // The first passphrase is refused; the second ends the open.
        problem = ++decrypts >= 2 ? AnsiString("the test ends here") : AnsiString();
        return false;
    }
    AnsiString LastDecryptProblem() const override { return problem; }
    bool EncryptDatabase(TVNDB *db, const AnsiString &) override
    {
        TMemoryStream *m = db->GetMemoryStream();
        QFile file(ToPath(db->GetFileName()));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("FAKEPGP");
        file.write(reinterpret_cast<const char *>(m->Memory()), m->Size());
        return file.flush();
    }
    bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override
    {
        stored = passphrase;
        stored.detach();
        if (db->GetPassphraseStream() && db->GetPassphraseStream()->Size() == 0)
            db->GetPassphraseStream()->Write("x", 1);
        passphrase.fill('\0');
        passphrase.clear();
        return true;
    }
    bool GetSecureModePassphrase(TVNDB *, AnsiString &passphrase) override
    {
        passphrase = stored;
        passphrase.detach();
        return true;
    }
    int AskPermission(TVNDB *db, QWidget *owner) override { return SecModeAskPermission(db, owner); }
    bool ChangeSecureMode(TVNDB *db, QWidget *owner) override
    {
        return SecModeChangeSecureMode(db, owner);
    }
};

// Says "dialog up ..." once a modal window has the keyboard (again).
class Watcher : public QObject
{
public:
    Watcher()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isActiveWindow()) {
            if (!modal)
                m_said = nullptr;
            return;
        }
        if (modal == m_said)
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            m_said = box;
            say("dialog up box: " + box->text().trimmed().toUtf8());
            return;
        }
        m_said = modal;
        say("dialog up " + modal->windowTitle().trimmed().toUtf8());
    }

    QTimer m_timer;
    QWidget *m_said = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // As in the program: its start asks before any window of its own shows.
    QApplication::setQuitOnLastWindowClosed(false);
    const QByteArray kind = argc > 1 ? QByteArray(argv[1]) : QByteArray("change");
    if (!InitDataDirectories()) {
        say("no data folder");
        return 1;
    }
    Sealing crypto;
    SetSecureModeCrypto(&crypto);
    const AnsiString file = FromPath(QDir(ToPath(GetDataDir())).filePath("vn.db"));

    QWidget window;
    window.setWindowTitle("compose");
    auto *editor = new QPlainTextEdit(&window);
    (new QVBoxLayout(&window))->addWidget(editor);
    if (kind != "startup") {
        window.setGeometry(10, 10, 400, 300);
        window.show();
        window.activateWindow();
        editor->setFocus();
        VNDB = OpenDatabase(file);
        if (!VNDB) {
            say("no database");
            return 1;
        }
    }
    if (kind == "startup")
        WhileOpenPromptCloses = [&window, editor](QWidget *) {
            if (window.isVisible())
                return;
            window.setGeometry(10, 10, 400, 300);
            window.show();
            editor->setFocus();
        };
    QObject::connect(editor, &QPlainTextEdit::textChanged, [editor] {
        if (!editor->toPlainText().isEmpty())
            say("text: " + editor->toPlainText().toUtf8());
    });
    Watcher watcher;

    bool busy = false;
    auto round = [&] {
        if (busy)
            return;
        busy = true;
        // A round that hangs (a passphrase that came in pieces asks again) ends by itself.
        QTimer watchdog;
        watchdog.setInterval(8000);
        QObject::connect(&watchdog, &QTimer::timeout, [] { CancelModalDialogs(); });
        watchdog.start();
        editor->clear();
        if (kind == "startup") {
            QFile sealed(ToPath(file));
            sealed.open(QIODevice::WriteOnly | QIODevice::Truncate);
            sealed.write("FAKEPGP not a database");
            sealed.close();
            crypto.asked.clear();
            crypto.decrypts = 0;
            { TVNDB db(file); }
            QByteArray asked;
            for (const AnsiString &a : crypto.asked)
                asked += (asked.isEmpty() ? "" : ",") + QByteArray(a.constData(), a.size());
            say("result asked=" + asked);
        } else {
            if (kind == "change") {
                AnsiString old = "OLDPASS";
                VNDB->SetSecureModePassphrase(old);
                VNDB->WriteNow(&window);
            } else if (VNDB->IsSecureMode()) {
                VNDB->TakePassphraseHolder();
                VNDB->SetModified(true);
                VNDB->WriteNow(&window);
            }
            crypto.stored.detach();
            const bool changed = SecModeChangeSecureMode(VNDB, &window);
            say("result changed=" + QByteArray::number(changed) + " stored="
                + QByteArray(crypto.stored.constData(), crypto.stored.size())
                + " text=" + editor->toPlainText().toUtf8());
        }
        busy = false;
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            QTimer::singleShot(0, &app, &QApplication::quit);
            return;
        }
        pending.append(buf, int(n));
        while (pending.contains('\n')) {
            const QByteArray line = pending.left(pending.indexOf('\n'));
            pending.remove(0, line.size() + 1);
            if (line == "go")
                QTimer::singleShot(0, &app, round);
        }
    });
    say("ready");
    const int rc = app.exec();
    if (VNDB) {
        VNDB->Commit();
        CloseDatabase(VNDB);
        VNDB = nullptr;
    }
    SetSecureModeCrypto(nullptr);
    WhileOpenPromptCloses = nullptr;
    return rc;
}

// Loaded into the real program by test_composewins_program (LD_PRELOAD). Once a compose window
// is on screen with its first message it reports its caption on stderr, then does as the user
// would: without VNO_PROBE_COMMAND it closes the window; with it, it puts the text of the file
// VNO_PROBE_TEXT into the editor and picks one of the window's own commands:
//   queue  File > Queue message; "probe: queued" the moment the editor is cleared
//   typedqueue  as queue, the text typed into the editor first (it counts as changed)
//   send   File > Send; "probe: sent" the moment the session's window says all mail is sent
//   draft  File > Save, the draft named VNO_PROBE_DRAFT; "probe: saved" the moment the window's
//          caption names the draft
//   accept File > Send as send, but "probe: accepted" the moment the server's 250 to the data
//          shows in the session's window (before the message is filed)
//   type   types the text into the editor (as keys would, so it counts as changed); "probe:
//          typed" at once
//   openqueue  opens the mail queue's first message into the editor (the queue button, the
//          browser's first row, OK); "probe: opened" once the editor holds it
//   report says "probe: text " and the editor's text (lines joined with "|"), and reports boxes
//   watch  as report, at once, and again each time the editor's text changes (keys typed into
//          the window from the moment it shows)
// The question about a message without a Chain field is answered OK; any other box is reported
// ("probe: box ...") and left open. The test ends the program. With VNO_PROBE_PASSPHRASE, the
// Secure Mode prompt at start-up is answered with it once the prompt is on screen ("probe:
// passphrase given"), and the decrypting window is said once it is ("probe: decrypting window").
// With VNO_PROBE_HOLD, the program stops the moment the decrypting window has gone (the
// program's own work on its hide done): "probe: decrypting window gone", and nothing of it runs
// until the file VNO_PROBE_HOLD exists.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QItemSelectionModel>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>

#include <cstdlib>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stderr, "probe: %s\n", line.constData());
    std::fflush(stderr);
}

// The editor's text is set as a paste would set it.
void setEditorText(QWidget *win, const QString &text)
{
    if (auto *e = win->findChild<QPlainTextEdit *>(QStringLiteral("Editor")))
        e->setPlainText(text);
    else if (auto *t = win->findChild<QTextEdit *>(QStringLiteral("Editor")))
        t->setPlainText(text);
    else
        say("no editor");
}

QString editorText(QWidget *win)
{
    if (auto *e = win->findChild<QPlainTextEdit *>(QStringLiteral("Editor")))
        return e->toPlainText();
    if (auto *t = win->findChild<QTextEdit *>(QStringLiteral("Editor")))
        return t->toPlainText();
    return QString();
}

// The text replaces the editor's as typing would: an edit the editor counts as a change.
void typeEditorText(QWidget *win, const QString &text)
{
    if (auto *e = win->findChild<QPlainTextEdit *>(QStringLiteral("Editor"))) {
        e->selectAll();
        e->insertPlainText(text);
    } else {
        say("no editor");
    }
}

QByteArray oneLine(const QString &text)
{
    QByteArray t = text.toUtf8();
    t.replace('\n', '|');
    return t;
}

void connectEditorChange(QWidget *win, const std::function<void()> &fn)
{
    if (auto *e = win->findChild<QPlainTextEdit *>(QStringLiteral("Editor")))
        QObject::connect(e, &QPlainTextEdit::textChanged, win, fn);
    else if (auto *t = win->findChild<QTextEdit *>(QStringLiteral("Editor")))
        QObject::connect(t, &QTextEdit::textChanged, win, fn);
}

// Watches the boxes and dialogs the command opens, every few milliseconds.
void watchDialogs(const QByteArray &draftName, bool acceptMode = false)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(5);
    auto *seen = new std::set<QWidget *>;
    QObject::connect(timer, &QTimer::timeout, [draftName, seen, acceptMode] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || seen->count(w))
                continue;
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                seen->insert(w);
                if (box->text().contains(QLatin1String("doesn't have a 'Chain' header"))) {
                    for (QAbstractButton *b : box->buttons())
                        if (box->buttonRole(b) == QMessageBox::AcceptRole) {
                            QTimer::singleShot(0, b, &QAbstractButton::click);
                            break;
                        }
                } else {
                    say("box " + box->text().toUtf8().replace('\n', ' '));
                    // What the sending session said before it.
                    for (QWidget *t : QApplication::topLevelWidgets())
                        if (t->objectName() == QLatin1String("SMTPDlg"))
                            if (auto *d = t->findChild<QPlainTextEdit *>(QStringLiteral("Display")))
                                say("session:\n" + d->toPlainText().toUtf8());
                }
                continue;
            }
            if (w->objectName() == QLatin1String("SMTPDlg")) {
                seen->insert(w);
                auto *display = w->findChild<QPlainTextEdit *>(QStringLiteral("Display"));
                if (!display) {
                    say("no session display");
                    continue;
                }
                // Said within the same turn that shows it.
                QObject::connect(display, &QPlainTextEdit::textChanged, display,
                    [display, acceptMode, said = std::make_shared<bool>(false)] {
                        if (!*said && !acceptMode
                            && display->toPlainText().contains(QLatin1String("All mail sent!"))) {
                            *said = true;
                            say("sent");
                        }
                        if (!*said && acceptMode
                            && display->toPlainText().contains(QLatin1String("250 2.0.0 OK queued"))) {
                            *said = true;
                            say("accepted");
                        }
                    });
                continue;
            }
            // The queue browser: its first message.
            if (w->objectName() == QLatin1String("MailboxDlg") && w->isVisible()) {
                seen->insert(w);
                auto *view = w->findChild<QAbstractItemView *>(QStringLiteral("IndexView"));
                auto *ok = w->findChild<QPushButton *>(QStringLiteral("OkBtn"));
                if (view && ok && view->model() && view->model()->rowCount() > 0) {
                    view->setCurrentIndex(view->model()->index(0, 0));
                    view->selectionModel()->select(view->model()->index(0, 0),
                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                    QTimer::singleShot(0, ok, &QAbstractButton::click);
                } else {
                    say("no queued message to open");
                }
                continue;
            }
            auto *name = w->findChild<QLineEdit *>(QStringLiteral("SaveName"));
            auto *ok = w->findChild<QPushButton *>(QStringLiteral("OkBtn"));
            if (qobject_cast<QDialog *>(w) && name && ok && !draftName.isEmpty()) {
                seen->insert(w);
                name->setText(QString::fromUtf8(draftName));
                QTimer::singleShot(0, ok, &QAbstractButton::click);
            }
        }
    });
    timer->start();
}

void runCommand(QWidget *win, const QByteArray &command)
{
    const QByteArray draft = qgetenv("VNO_PROBE_DRAFT");
    if (command == "report" || command == "watch") {
        watchDialogs(draft);
        say("text " + oneLine(editorText(win)));
        if (command == "watch")
            connectEditorChange(win, [win] { say("text " + oneLine(editorText(win))); });
        return;
    }
    if (command == "openqueue") {
        watchDialogs(draft);
        connectEditorChange(win, [win, said = std::make_shared<bool>(false)] {
            if (!*said && editorText(win).contains(QLatin1String("Subject:"))) {
                *said = true;
                say("opened");
            }
        });
        auto *b = win->findChild<QAbstractButton *>(QStringLiteral("MailQueueBtn"));
        if (!b) {
            say("no queue button");
            return;
        }
        say("command " + command);
        b->click();
        return;
    }
    QFile f(QString::fromLocal8Bit(qgetenv("VNO_PROBE_TEXT")));
    if (!f.open(QIODevice::ReadOnly)) {
        say("no text");
        return;
    }
    if (command == "type") {
        typeEditorText(win, QString::fromUtf8(f.readAll()));
        say("typed");
        return;
    }
    // "typedqueue": the text typed (so that the window keeps a recovery copy of it), then Queue.
    const bool typedQueue = command == "typedqueue";
    if (typedQueue)
        typeEditorText(win, QString::fromUtf8(f.readAll()));
    else
        setEditorText(win, QString::fromUtf8(f.readAll()));
    watchDialogs(draft, command == "accept");
    const char *action = command == "queue" || typedQueue ? "FileQueuemessage"
        : command == "send" || command == "accept" ? "FileSend"
        : command == "draft"                ? "FileSave"
                                            : nullptr;
    auto *a = action ? win->findChild<QAction *>(QString::fromLatin1(action)) : nullptr;
    if (!a) {
        say("no command " + command);
        return;
    }
    if (command == "queue" || typedQueue)
        connectEditorChange(win, [win, said = std::make_shared<bool>(false)] {
            if (!*said && editorText(win).isEmpty()) {
                *said = true;
                say("queued");
            }
        });
    if (command == "draft")
        QObject::connect(win, &QWidget::windowTitleChanged, win,
            [draft, said = std::make_shared<bool>(false)](const QString &title) {
                if (!*said && title.contains(QString::fromUtf8(draft))) {
                    *said = true;
                    say("saved");
                }
            });
    say("command " + command);
    a->trigger();
}

// Stops the program once the window it watches is hidden, until the file gate exists. A filter
// of the window's own runs after the application's filters, the program's handling of the hide
// among them.
class HoldWhenHidden : public QObject
{
public:
    HoldWhenHidden(const QString &gate, QObject *parent) : QObject(parent), m_gate(gate) {}
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() != QEvent::Hide || m_held)
            return false;
        m_held = true;
        say("decrypting window gone");
        while (!QFile::exists(m_gate))
            QThread::msleep(5);
        return false;
    }

private:
    QString m_gate;
    bool m_held = false;
};

// The decrypting window, once it shows, is held when hidden (HoldWhenHidden).
void holdAfterDecrypt(const QString &gate)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, gate] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("PGPactDlg") && w->isVisible()) {
                w->installEventFilter(new HoldWhenHidden(gate, w));
                timer->stop();
                return;
            }
    });
    timer->start();
}

// With a passphrase given, the encrypted database's prompt at start-up is answered with it, and
// every box start-up shows is said (and left open).
void answerStartup(const QByteArray &passphrase)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    // Guarded: the decrypting window may take the address of the prompt that closed before it.
    auto *seen = new QList<QPointer<QWidget>>;
    QObject::connect(timer, &QTimer::timeout, [passphrase, seen] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || seen->contains(w))
                continue;
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                seen->append(w);
                say("box " + box->text().toUtf8().replace('\n', ' '));
                continue;
            }
            if (w->objectName() == QLatin1String("PGPactDlg") && w->testAttribute(Qt::WA_Mapped)) {
                seen->append(w);
                say("decrypting window");
                continue;
            }
            auto *phrase = w->findChild<QPlainTextEdit *>(QStringLiteral("Phrase"));
            auto *ok = w->findChild<QPushButton *>(QStringLiteral("OkBtn"));
            // As a user would, once the prompt is on screen: mapped, and given the time of a
            // drawing.
            if (w->objectName() == QLatin1String("DBSecModeDlg") && phrase && ok
                && w->testAttribute(Qt::WA_Mapped)) {
                seen->append(w);
                QTimer::singleShot(200, ok, [phrase = QPointer<QPlainTextEdit>(phrase), ok, passphrase] {
                    if (!phrase)
                        return;
                    phrase->setPlainText(QString::fromUtf8(passphrase));
                    say("passphrase given");
                    ok->click();
                });
            }
        }
    });
    timer->start();
}

void probeStart()
{
    if (const QByteArray passphrase = qgetenv("VNO_PROBE_PASSPHRASE"); !passphrase.isEmpty())
        answerStartup(passphrase);
    if (const QByteArray hold = qgetenv("VNO_PROBE_HOLD"); !hold.isEmpty())
        holdAfterDecrypt(QString::fromLocal8Bit(hold));
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // Shown, and its start-up action has loaded a message.
            if (!w->inherits("TComposeWin") || !w->isVisible() || !w->windowTitle().contains('{'))
                continue;
            timer->stop();
            say("compose window \"" + w->windowTitle().toUtf8() + "\"");
            const QByteArray command = qgetenv("VNO_PROBE_COMMAND");
            QPointer<QWidget> win(w);
            QTimer::singleShot(command == "watch" ? 0 : 500, w, [win, command] {
                if (!win)
                    return;
                if (command.isEmpty()) {
                    say("closing it");
                    win->close();
                } else {
                    runCommand(win, command);
                }
            });
            return;
        }
    });
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probeStart)

// The program's children (gpg, its agent) run as they would without the probe: a probe, and the
// sanitizer runtime it brings, preloaded into them changes how they end.
__attribute__((constructor)) static void keepProbeFromChildren()
{
    unsetenv("LD_PRELOAD");
}

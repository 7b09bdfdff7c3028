// A window with a text editor on a real X server, and a modal dialog over it that the test
// closes and types after with real X events (xdotool). Prints "dialog id <window>" and "dialog
// up" once the dialog holds the keyboard, and the editor's text ("text: ...") each time it
// changes.
//
//   dialogkeys_x11 plain|slow|kept|box|other|steal|boxes|menu|send|alone|prompted
//   (DISPLAY names the server)
//
// plain: a dialog that ends at once; slow: one whose end works until the test has typed ("dialog
// ending", then "typed" on the standard input; the keys typed meanwhile are sent to its window)
// and goes at once; kept: the same, living on hidden a while after it ended;
// box: the program's message box.
// other: another program's window with a line edit ("other id <window>", "other: <text>"; the
// line "clear" on the standard input empties it). steal: at each "go" on the standard input a
// dialog ("dialog id <window>", then "dialog up" once it has the keyboard); at "end" it ends by
// itself, and a modal window of the program opens on its own for a moment ("round done" after
// it); "active" each time a window of the program has the keyboard between "end" and "round
// done". boxes, menu: message boxes shown at the test's word (see boxes() and menuBox()).
// send: a window with an editor ("editor id <window>"); at "go" a sending session's window opens
// by itself over it ("progress id <window>") and shows boxes that come and go ("box" as each
// comes) until "stop" ("boxes stopped"); "seen" ends it ("progress done"). "focus <title>" each
// time a window of the program gets the keyboard.
// alone, prompted: a step with no window of the program under it (as at the start). Its dialog
// ("dialog id <window>", "dialog up" once it has the keyboard) ends by itself at "end" ("dialog
// ended"); at "next" the step's next window comes, its line edit's text said as "next: <text>".
// prompted: a prompt ("prompt id <window>", "prompt up") comes first and is ended by the test's
// Return.

#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QWindow>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

class Dialog : public QDialog
{
public:
    Dialog(QWidget *parent, bool slow) : QDialog(parent), m_slow(slow)
    {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(new QLineEdit(this));
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    void done(int r) override
    {
        // Its end stores something: the keys typed meanwhile go to its window. It says "dialog
        // ending" and works on (nothing of the program runs) until the test, having typed, says
        // "typed" on the standard input: the keys are at the server before the end is over.
        if (m_slow) {
            say("dialog ending");
            char c = 0;
            while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
            }
        }
        QDialog::done(r);
    }

private:
    bool m_slow;
};

// Calls onLine with each line of the standard input.
void readLines(QObject *owner, std::function<void(const QByteArray &)> onLine)
{
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, owner);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, owner, [=] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending->append(buf, int(n));
        while (pending->contains('\n')) {
            const QByteArray line = pending->left(pending->indexOf('\n'));
            pending->remove(0, line.size() + 1);
            onLine(line);
        }
    });
}

int otherProgram(QApplication &app)
{
    QWidget window;
    auto *edit = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(edit);
    window.setGeometry(600, 400, 300, 80);
    window.show();
    QObject::connect(edit, &QLineEdit::textChanged,
                     [](const QString &t) { say("other: " + t.toUtf8()); });
    readLines(&app, [edit](const QByteArray &line) {
        if (line == "clear")
            edit->clear();
    });
    say("other id " + QByteArray::number(qulonglong(window.winId())));
    return app.exec();
}

int stealing(QApplication &app)
{
    QWidget window;
    auto *editor = new QPlainTextEdit(&window);
    (new QVBoxLayout(&window))->addWidget(editor);
    window.setGeometry(10, 10, 300, 200);
    window.show();
    bool watching = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow *w) {
        if (w && watching)
            say("active");
    });
    QPointer<QDialog> dialog;
    QPointer<QDialog> progressUp;
    readLines(&app, [&](const QByteArray &line) {
        if (line == "go" && !dialog) {
            QTimer::singleShot(0, &app, [&] {
                dialog = new Dialog(&window, false);
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    if (dialog && dialog->isActiveWindow()) {
                        poll.stop();
                        say("dialog up");
                    }
                });
                poll.start(5);
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                QTimer::singleShot(0, dialog, [&] {
                    say("dialog id " + QByteArray::number(qulonglong(dialog->winId())));
                });
                dialog->exec();
                // A step of the program's own that opens a window while the user is elsewhere.
                QTimer::singleShot(100, &app, [&] {
                    QDialog progress(&window);
                    OpensByItself(&progress);
                    progress.setWindowTitle("progress");
                    (new QVBoxLayout(&progress))->addWidget(new QLabel("Sending...", &progress));
                    progress.resize(200, 60);
                    // It goes once the test has seen it drawn (5 s at most).
                    QTimer::singleShot(5000, &progress, &QDialog::accept);
                    QTimer::singleShot(0, &progress, [&] {
                        say("progress id " + QByteArray::number(qulonglong(progress.winId())));
                    });
                    progressUp = &progress;
                    progress.exec();
                    progressUp = nullptr;
                    QTimer::singleShot(200, &app, [&] {
                        watching = false;
                        say("round done");
                    });
                });
            });
        } else if (line == "seen" && progressUp) {
            progressUp->accept();
        } else if (line == "end" && dialog) {
            watching = true;
            dialog->accept();
        }
    });
    return app.exec();
}

// Says "box mapped <window>" the moment the server says a message box's window is mapped, and
// (when asked) holds the box's show until the test has typed: "box showing", then the line
// "sent" on the standard input lets the box go on to the screen. Keys typed meanwhile reach the
// server before the box is mapped.
class BoxWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    BoxWatch()
    {
        qApp->installEventFilter(this);
        qApp->installNativeEventFilter(this);
    }
    ~BoxWatch() override
    {
        qApp->removeNativeEventFilter(this);
        qApp->removeEventFilter(this);
    }
    bool holdNext = false;

    bool eventFilter(QObject *watched, QEvent *e) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box || e->type() != QEvent::Show)
            return false;
        m_box = quint32(box->winId());
        if (holdNext) {
            holdNext = false;
            say("box showing");
            // Blocking: nothing of the program runs until the keys are at the server.
            QByteArray line;
            char c = 0;
            while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
                line += c;
        }
        return false;
    }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *e = static_cast<xcb_generic_event_t *>(message);
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && m_box
            && reinterpret_cast<xcb_map_notify_event_t *>(e)->window == m_box) {
            say("box mapped " + QByteArray::number(m_box));
            m_box = 0;
        }
        return false;
    }

private:
    quint32 m_box = 0;
};

// A window with an editor; at "box" on the standard input a Confirm box comes up over it (OK is
// its default: Return answers it with 1), at "boxearly" the same, held before it is mapped (see
// BoxWatch). Each answer: "box result <n>". "clear" empties the editor; "ping" is answered
// "pong" (the event loop turned, the box's own included).
int boxes(QApplication &app)
{
    QWidget window;
    auto *editor = new QPlainTextEdit(&window);
    (new QVBoxLayout(&window))->addWidget(editor);
    // Far enough from the screen's left edge that a box centred over it lies wholly on the
    // screen (the server gives the pixels of a window only then), and away from the pointer.
    window.setGeometry(150, 10, 300, 200);
    window.show();
    window.activateWindow();
    editor->setFocus();
    QObject::connect(editor, &QPlainTextEdit::textChanged,
                     [editor] { say("text: " + editor->toPlainText().toUtf8()); });
    BoxWatch watch;
    MessageBoxSeam::uninstall();
    readLines(&app, [&](const QByteArray &line) {
        if (line == "clear") {
            editor->clear();
            say("cleared");
        } else if (line == "ping") {
            say("pong");
        } else if (line == "box" || line == "boxearly") {
            watch.holdNext = line == "boxearly";
            QTimer::singleShot(0, &app, [&] {
                const int r = ShowMessageDlg(&window, "There is a problem with the queue. Go on?",
                                             mtConfirmation, mbOKCancel, mrOk);
                say("box result " + QByteArray::number(r));
            });
        }
    });
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
        if (!window.isActiveWindow()) {
            QTimer::singleShot(5, *poll);
            return;
        }
        *poll = nullptr;
        say("ready");
    };
    QTimer::singleShot(0, *poll);
    return app.exec();
}

// A window with an editor and a menu: Tools > Barred remailers shows an information box
// ("menu shown" once the menu is up; "box result <n>" when the box ends).
int menuBox(QApplication &app)
{
    QWidget window;
    auto *bar = new QMenuBar(&window);
    QMenu *tools = bar->addMenu(QStringLiteral("&Tools"));
    QAction *barred = tools->addAction(QStringLiteral("&Barred remailers"));
    auto *editor = new QPlainTextEdit(&window);
    auto *layout = new QVBoxLayout(&window);
    layout->setMenuBar(bar);
    layout->addWidget(editor);
    window.setGeometry(10, 10, 400, 300);
    window.show();
    window.activateWindow();
    editor->setFocus();
    QObject::connect(editor, &QPlainTextEdit::textChanged,
                     [editor] { say("text: " + editor->toPlainText().toUtf8()); });
    QObject::connect(tools, &QMenu::aboutToShow, [] {
        QTimer::singleShot(0, [] { say("menu shown"); });
    });
    BoxWatch watch;
    MessageBoxSeam::uninstall();
    QObject::connect(barred, &QAction::triggered, [&] {
        const int r = ShowMessageDlg(&window, "No remailer is barred.", mtInformation, mbOK);
        say("box result " + QByteArray::number(r));
    });
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
        if (!window.isActiveWindow()) {
            QTimer::singleShot(5, *poll);
            return;
        }
        *poll = nullptr;
        say("ready");
    };
    QTimer::singleShot(0, *poll);
    readLines(&app, [](const QByteArray &) {});
    return app.exec();
}

// A session that runs on while the user works elsewhere: its window and its boxes open by
// themselves.
int sending(QApplication &app)
{
    MessageBoxSeam::uninstall();
    QWidget window;
    window.setWindowTitle("editor");
    auto *editor = new QPlainTextEdit(&window);
    (new QVBoxLayout(&window))->addWidget(editor);
    window.setGeometry(10, 10, 300, 200);
    window.show();
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [](QWindow *w) {
        if (w)
            say("focus " + w->title().toUtf8());
    });
    bool stop = false;
    QPointer<QDialog> progressUp;
    readLines(&app, [&](const QByteArray &line) {
        if (line == "go" && !progressUp) {
            QTimer::singleShot(0, &app, [&] {
                WindowsOpenByThemselves quiet;
                QDialog progress(&window);
                progress.setWindowTitle("progress");
                (new QVBoxLayout(&progress))->addWidget(new QLabel("Sending...", &progress));
                progress.setGeometry(40, 300, 300, 100);
                QTimer::singleShot(0, &progress, [&] {
                    say("progress id " + QByteArray::number(qulonglong(progress.winId())));
                });
                // Each box goes by itself a moment after it came, and the next comes.
                QTimer boxes;
                boxes.setSingleShot(true);
                boxes.setInterval(50);
                QObject::connect(&boxes, &QTimer::timeout, [&] {
                    if (stop) {
                        say("boxes stopped");
                        return;
                    }
                    QTimer::singleShot(150, &progress, [] {
                        for (QWidget *w : QApplication::topLevelWidgets())
                            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                                box->done(0);
                    });
                    say("box");
                    ShowMessageDlg(&progress, "The server said something.", mtInformation, mbOK);
                    boxes.start();
                });
                boxes.start();
                progressUp = &progress;
                progress.exec();
                progressUp = nullptr;
                say("progress done");
            });
        } else if (line == "stop") {
            stop = true;
        } else if (line == "seen" && progressUp) {
            progressUp->accept();
        }
    });
    say("editor id " + QByteArray::number(qulonglong(window.winId())));
    return app.exec();
}

// Says "<what> id <window>" and "<what> up" once window has the keyboard.
void sayWhenActive(QWidget *window, const QByteArray &what)
{
    auto poll = std::make_shared<std::function<void()>>();
    QPointer<QWidget> w = window;
    *poll = [poll, w, what] {
        if (!w)
            return;
        if (!w->isActiveWindow()) {
            QTimer::singleShot(5, *poll);
            return;
        }
        say(what + " id " + QByteArray::number(qulonglong(w->winId())));
        say(what + " up");
    };
    QTimer::singleShot(0, *poll);
}

int handOver(QApplication &app, bool prompted)
{
    QPointer<QDialog> working;
    bool next = false;
    QEventLoop waitForNext;
    readLines(&app, [&](const QByteArray &line) {
        if (line == "end" && working) {
            working->accept();
        } else if (line == "next") {
            next = true;
            waitForNext.quit();
        }
    });
    QTimer::singleShot(0, &app, [&] {
        KeyboardStep step;
        if (prompted) {
            Dialog prompt(nullptr, false);
            prompt.setWindowTitle("prompt");
            sayWhenActive(&prompt, "prompt");
            prompt.exec();
        }
        {
            // The step's work: a window that shows while it runs, and no key of the user's.
            Dialog dialog(nullptr, false);
            dialog.setWindowTitle("working");
            working = &dialog;
            sayWhenActive(&dialog, "dialog");
            dialog.exec();
        }
        say("dialog ended");
        if (!next)
            waitForNext.exec();
        QDialog after;
        after.setWindowTitle("next");
        auto *edit = new QLineEdit(&after);
        (new QVBoxLayout(&after))->addWidget(edit);
        edit->setFocus();
        QObject::connect(edit, &QLineEdit::textChanged,
                         [](const QString &t) { say("next: " + t.toUtf8()); });
        after.exec();
    });
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QByteArray kind = argc > 1 ? QByteArray(argv[1]) : QByteArray("plain");
    if (kind == "other")
        return otherProgram(app);
    if (kind == "steal")
        return stealing(app);
    if (kind == "boxes")
        return boxes(app);
    if (kind == "menu")
        return menuBox(app);
    if (kind == "send")
        return sending(app);
    if (kind == "alone" || kind == "prompted")
        return handOver(app, kind == "prompted");

    QWidget window;
    auto *editor = new QPlainTextEdit(&window);
    (new QVBoxLayout(&window))->addWidget(editor);
    // Away from the pointer (the middle of the screen): a key is never taken by the window
    // under the pointer when the keyboard is nowhere.
    window.setGeometry(10, 10, 300, 200);
    window.show();
    window.activateWindow();
    editor->setFocus();
    QObject::connect(editor, &QPlainTextEdit::textChanged,
                     [editor] { say("text: " + editor->toPlainText().toUtf8()); });

    // Says "dialog id <window>" and "dialog up" once a modal window holds the keyboard.
    auto sayWhenUp = [] {
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [poll] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isActiveWindow()) {
                QTimer::singleShot(5, *poll);
                return;
            }
            *poll = nullptr;
            say("dialog id " + QByteArray::number(qulonglong(modal->winId())));
            say("dialog up");
        };
        QTimer::singleShot(0, *poll);
    };
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
        if (!window.isActiveWindow()) {
            QTimer::singleShot(5, *poll);
            return;
        }
        *poll = nullptr;
        if (kind == "box") {
            sayWhenUp();
            MessageBoxSeam::uninstall();
            ShowMessageDlg(&window, "Go on?", mtConfirmation, mbOKCancel, mrCancel);
            return;
        }
        auto *dialog = new Dialog(&window, kind != "plain");
        sayWhenUp();
        dialog->exec();
        if (kind == "kept")
            QTimer::singleShot(1000, dialog, [dialog] { delete dialog; });
        else
            delete dialog;
    };
    QTimer::singleShot(0, *poll);
    return app.exec();
}

// A window with a text editor on a real X server, and a modal dialog over it that the test
// closes and types after with real X events (xdotool). Prints "dialog up" once the dialog holds
// the keyboard, and the editor's text ("text: ...") each time it changes.
//
//   dialogkeys_x11 plain|slow|kept|box|other|steal     (DISPLAY names the server)
//
// plain: a dialog that ends at once; slow: one whose end works a while (keys typed meanwhile are
// sent to its window) and goes at once; kept: the same, living on hidden a while after it ended;
// box: the program's message box.
// other: another program's window with a line edit ("other id <window>", "other: <text>"; the
// line "clear" on the standard input empties it). steal: at each "go" on the standard input a
// dialog ("dialog id <window>", then "dialog up" once it has the keyboard); at "end" it ends by
// itself, and a modal window of the program opens on its own for a moment ("round done" after
// it); "active" each time a window of the program has the keyboard between "end" and "round
// done".

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QWindow>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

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
        // Its end stores something: the keys typed meanwhile go to its window.
        if (m_slow)
            QThread::msleep(300);
        QDialog::done(r);
    }

private:
    bool m_slow;
};

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// Says "dialog up" settle ms after the window's next paint (asked for here).
class OncePainted : public QObject
{
public:
    OncePainted(QWidget *w, int settle) : QObject(w), m_settle(settle)
    {
        w->installEventFilter(this);
        w->update();
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && !m_done) {
            m_done = true;
            QTimer::singleShot(m_settle, this, [] { say("dialog up"); });
        }
        return false;
    }

private:
    int m_settle;
    bool m_done = false;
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
                    progress.setWindowTitle("progress");
                    progress.resize(200, 60);
                    QTimer::singleShot(300, &progress, &QDialog::accept);
                    progress.exec();
                    QTimer::singleShot(200, &app, [&] {
                        watching = false;
                        say("round done");
                    });
                });
            });
        } else if (line == "end" && dialog) {
            watching = true;
            dialog->accept();
        }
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

    // Says "dialog up" once a modal window holds the keyboard and, when asked, settle ms after
    // it was first drawn (the box takes keys that come sooner for the window under it).
    auto sayWhenUp = [](int settle) {
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [poll, settle] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isActiveWindow()) {
                QTimer::singleShot(5, *poll);
                return;
            }
            *poll = nullptr;
            if (settle == 0) {
                say("dialog up");
                return;
            }
            new OncePainted(modal, settle);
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
            // Past the moment keys are kept for the window under the box.
            sayWhenUp(400);
            MessageBoxSeam::uninstall();
            ShowMessageDlg(&window, "Go on?", mtConfirmation, mbOKCancel, mrCancel);
            return;
        }
        auto *dialog = new Dialog(&window, kind != "plain");
        sayWhenUp(0);
        dialog->exec();
        if (kind == "kept")
            QTimer::singleShot(1000, dialog, [dialog] { delete dialog; });
        else
            delete dialog;
    };
    QTimer::singleShot(0, *poll);
    return app.exec();
}

// Two windows of the program on a real X server (a compose window and a decoder over it), and
// the box that says memory ran short, for the test of where a box stands. Prints "ready
// <compose> <decoder>" once the decoder holds the keyboard; at "tell" on the standard input the
// box shows ("box id <window>" once it is mapped) and stays until "end"; "focus <title>" each
// time a window of the program gets the keyboard.

#include "app/application.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

QWidget *editorWindow(const char *title, int x, int y)
{
    auto *w = new QWidget;
    w->setWindowTitle(QString::fromLatin1(title));
    (new QVBoxLayout(w))->addWidget(new QPlainTextEdit(w));
    w->setGeometry(x, y, 500, 400);
    w->show();
    return w;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    MessageBoxSeam::uninstall();
    std::unique_ptr<QWidget> compose(editorWindow("compose", 10, 10));
    std::unique_ptr<QWidget> decoder(editorWindow("decoder", 80, 80));
    decoder->activateWindow();
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [](QWindow *w) {
        if (w)
            say("focus " + w->title().toUtf8());
    });
    auto ready = std::make_shared<std::function<void()>>();
    *ready = [&, ready] {
        if (!decoder->isActiveWindow()) {
            QTimer::singleShot(5, *ready);
            return;
        }
        *ready = nullptr;
        say("ready " + QByteArray::number(qulonglong(compose->winId())) + " "
            + QByteArray::number(qulonglong(decoder->winId())));
    };
    QTimer::singleShot(0, *ready);

    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &app, [&] {
        char buf[64];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        const QByteArray words(buf, int(n));
        if (words.contains("end"))
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w))
                    box->done(0);
        if (!words.contains("tell"))
            return;
        QTimer::singleShot(0, &app, [] {
            auto poll = std::make_shared<std::function<void()>>();
            *poll = [poll] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *box = qobject_cast<QMessageBox *>(w);
                        box && box->isVisible() && box->testAttribute(Qt::WA_Mapped)) {
                        say("box id " + QByteArray::number(qulonglong(box->winId())));
                        *poll = nullptr;
                        return;
                    }
                QTimer::singleShot(5, *poll);
            };
            QTimer::singleShot(0, *poll);
            TellWantOfMemory();
            say("box done");
        });
    });
    return app.exec();
}

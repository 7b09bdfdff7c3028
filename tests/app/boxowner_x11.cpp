// Two windows of the program on a real X server, as the decoder stands over a compose window
// (a modal dialog the compose window owns), and the box that says memory ran short, for the test
// of where a box stands. Prints "ready <compose> <decoder>" once the decoder holds the keyboard;
// at "tell" on the standard input the decoder's act runs out of memory (it throws, and the
// program's application object catches it and shows the box: "box id <window>" once it is
// mapped); the box stays until "end"; "focus <title>" each time a window of the program gets the
// keyboard.

#include "app/application.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

void editorWindow(QWidget *w, const char *title, int x, int y)
{
    w->setWindowTitle(QString::fromLatin1(title));
    (new QVBoxLayout(w))->addWidget(new QPlainTextEdit(w));
    w->setGeometry(x, y, 500, 400);
}

// The decoder's act that wants more memory than there is.
class Decoder : public QDialog
{
public:
    using QDialog::QDialog;
    static constexpr QEvent::Type kDecode = QEvent::Type(QEvent::User + 77);

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == kDecode)
            throw std::bad_alloc();
        return QDialog::event(e);
    }
};

} // namespace

int main(int argc, char **argv)
{
    TVnoApplication app(argc, argv);
    MessageBoxSeam::uninstall();
    auto compose = std::make_unique<QWidget>();
    editorWindow(compose.get(), "compose", 10, 10);
    compose->show();
    // Owned by the compose window and modal, as the decoder runs from its Tools menu.
    auto *decoder = new Decoder(compose.get());
    editorWindow(decoder, "decoder", 80, 80);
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
    QTimer::singleShot(0, decoder, [decoder] { decoder->exec(); });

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
        QTimer::singleShot(0, &app, [decoder] {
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
            // Through the application object, as every event of the program goes.
            QEvent decode(Decoder::kDecode);
            QCoreApplication::sendEvent(decoder, &decode);
            say("box done");
        });
    });
    return app.exec();
}

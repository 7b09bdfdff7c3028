// A bare Qt program for the start-up keyboard test: its first window is a main window with a
// text editor, shown as any Qt window is. It says "text: <text>" each time the editor changes,
// so the test can tell where the keys typed at its start went.

#include <QApplication>
#include <QMainWindow>
#include <QTextEdit>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    auto *editor = new QTextEdit(&window);
    window.setCentralWidget(editor);
    QObject::connect(editor, &QTextEdit::textChanged, editor, [editor] {
        std::printf("text: %s\n", editor->toPlainText().toUtf8().constData());
        std::fflush(stdout);
    });
    window.resize(640, 480);
    window.show();
    return app.exec();
}

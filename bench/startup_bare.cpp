// The reference for startup_bench: a Qt Widgets program whose first window is what the
// program's own first window is made of: a main window with a menu bar, a toolbar and a text
// editor.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTextEdit>
#include <QToolBar>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("E&xit"), &app, &QApplication::quit);
    window.menuBar()->addMenu(QStringLiteral("&Edit"))->addAction(QStringLiteral("&Copy"));
    QToolBar *tools = window.addToolBar(QStringLiteral("tools"));
    tools->addAction(QStringLiteral("Send"));
    tools->addAction(QStringLiteral("Queue"));
    window.setCentralWidget(new QTextEdit(&window));
    window.resize(640, 480);
    window.show();
    return app.exec();
}

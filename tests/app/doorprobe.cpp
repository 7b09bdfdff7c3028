// Loaded into the real program by test_editordoor (LD_PRELOAD). It brings a text into the compose
// window's editor by one of the routes a user has, answers the editor's question about a line it
// cannot lay out, then says when the window is ready for a key and each character typed into the
// editor; or it opens a dialog of the program and changes what it holds.
//
//   VNO_DOOR_ROUTE   reply, followup (the text of VNO_DOOR_TEXT on the clipboard, then the
//                    Clipboard menu's command), draft, template (File > Open, the picker's first
//                    name), queue (the mail queue's first message), drop (the text dropped on the
//                    editor), startup, recovery (nothing to do: the start brings it), dialog
//   VNO_DOOR_ANSWER  yes or no: the answer to the editor's question ("probe: door asked")
//   VNO_DOOR_DIALOG  for the dialog route: the compose window's command that opens it, then the
//                    names of buttons to press in each dialog that opens, ">" between them; the
//                    last dialog is changed ("probe: dialog NAME changed"). "welcome" first: the
//                    first run's welcome is accepted and the setup wizard changed.
//
// Lines on stderr: "probe: ready", "probe: key C" (a character the editor took), "probe: door
// asked", "probe: box TEXT" (any other box, answered with its default button), "probe: dialog
// NAME changed".

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stderr, "probe: %s\n", line.constData());
    std::fflush(stderr);
}

QString probeText()
{
    QFile f(QString::fromLocal8Bit(qgetenv("VNO_DOOR_TEXT")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QPlainTextEdit *editorOf(QWidget *win)
{
    return win->findChild<QPlainTextEdit *>(QStringLiteral("Editor"));
}

void clickButton(QMessageBox *box, bool yes)
{
    for (QAbstractButton *b : box->buttons()) {
        const QMessageBox::ButtonRole role = box->buttonRole(b);
        if ((yes && (role == QMessageBox::YesRole || role == QMessageBox::AcceptRole))
            || (!yes && role == QMessageBox::NoRole)) {
            QTimer::singleShot(0, b, &QAbstractButton::click);
            return;
        }
    }
    if (QAbstractButton *d = box->defaultButton())
        QTimer::singleShot(0, d, &QAbstractButton::click);
}

// The first row of a list or tree picked (the queue browser's index of messages first).
void pickFirstRow(QWidget *dialog)
{
    QList<QAbstractItemView *> views = dialog->findChildren<QAbstractItemView *>();
    if (auto *index = dialog->findChild<QAbstractItemView *>(QStringLiteral("IndexView")))
        views.prepend(index);
    for (QAbstractItemView *view : views) {
        if (!view->isVisible() || !view->model() || view->model()->rowCount() == 0)
            continue;
        const QModelIndex first = view->model()->index(0, 0);
        view->setCurrentIndex(first);
        view->selectionModel()->select(
            first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return;
    }
}

// What a user would change in the dialog: its text fields and the first box to tick.
void changeDialog(QDialog *dialog)
{
    const QString name = dialog->objectName();
    if (name == QLatin1String("EHeadersDlg")) {
        // A header deleted from the list (the question about it answered OK below).
        if (auto *list = dialog->findChild<QListWidget *>(QStringLiteral("HeaderList"))) {
            list->setCurrentRow(0);
            list->item(0)->setSelected(true);
        }
        if (auto *b = dialog->findChild<QPushButton *>(QStringLiteral("DeleteBtn")))
            QTimer::singleShot(0, b, &QAbstractButton::click);
        return;
    }
    for (QLineEdit *e : dialog->findChildren<QLineEdit *>())
        if (e->isVisible() && e->isEnabled() && !e->isReadOnly()) {
            e->setText(QStringLiteral("changed@example.org"));
            break;
        }
    for (QPlainTextEdit *e : dialog->findChildren<QPlainTextEdit *>())
        if (e->isVisible() && !e->isReadOnly()) {
            e->setPlainText(QStringLiteral("Notes changed"));
            break;
        }
    for (QCheckBox *c : dialog->findChildren<QCheckBox *>())
        if (c->isVisible() && c->isEnabled()) {
            c->toggle();
            break;
        }
    pickFirstRow(dialog);
}

struct Probe {
    QByteArray route = qgetenv("VNO_DOOR_ROUTE");
    bool yes = qgetenv("VNO_DOOR_ANSWER") == "yes";
    QList<QByteArray> steps = qgetenv("VNO_DOOR_DIALOG").split('>');
    std::set<QWidget *> seen;
    QPointer<QWidget> win;
    bool routeDone = false;
    bool ready = false;
    bool headerDeleteAsked = false;
    int step = 0;
    // The longest the event loop was away from this probe's 10 ms timer since the route began:
    // how long the load held the window up.
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;

    void watch()
    {
        if (sinceTick.isValid() && win)
            longestStall = qMax(longestStall, sinceTick.elapsed());
        sinceTick.start();
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || seen.count(w))
                continue;
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                seen.insert(w);
                const QString text = box->text();
                if (text.contains(QLatin1String("Shall I show it with each such line broken"))) {
                    say("door asked");
                    clickButton(box, yes);
                } else if (text.startsWith(QLatin1String("Delete the header"))) {
                    clickButton(box, true);
                    headerDeleteAsked = true;
                } else {
                    say("box " + text.toUtf8().replace('\n', ' '));
                    // A question a dialog asks is left for the test to see.
                    if (route != "dialog")
                        clickButton(box, true);
                }
                continue;
            }
            auto *dialog = qobject_cast<QDialog *>(w);
            if (!dialog)
                continue;
            seen.insert(w);
            dialogShown(dialog);
        }
        if (headerDeleteAsked) {
            headerDeleteAsked = false;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("EHeadersDlg"))
                    say("dialog " + w->objectName().toUtf8() + " changed");
        }
        if (!win)
            findWindow();
        if (win && routeDone && !ready)
            sayWhenReady();
    }

    void dialogShown(QDialog *dialog)
    {
        const QString name = dialog->objectName();
        if (route == "dialog") {
            // The first run's welcome leads to the setup wizard.
            if (name == QLatin1String("WelcomeDlg")) {
                QTimer::singleShot(200, dialog, &QDialog::accept);
                return;
            }
            // Each dialog on the way has its button pressed; the last one is changed once it
            // is on screen.
            if (++step < steps.size()) {
                if (auto *b = dialog->findChild<QAbstractButton *>(QString::fromLatin1(steps[step])))
                    QTimer::singleShot(200, b, &QAbstractButton::click);
                else
                    say("no button " + steps[step]);
                return;
            }
            QTimer::singleShot(200, dialog, [dialog, this] {
                changeDialog(dialog);
                if (dialog->objectName() != QLatin1String("EHeadersDlg"))
                    say("dialog " + dialog->objectName().toUtf8() + " changed");
            });
            return;
        }
        // The picker of drafts or templates, the queue's browser: their first entry, then OK.
        QTimer::singleShot(100, dialog, [dialog] {
            pickFirstRow(dialog);
            auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("OkBtn"));
            if (ok && ok->isEnabled()) {
                ok->click();
            } else {
                say("nothing to pick in " + dialog->objectName().toUtf8());
                dialog->reject();
            }
        });
    }

    void findWindow()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // Shown, and its start-up action (or the copy brought back) has loaded a message.
            if (!w->inherits("TComposeWin") || !w->isVisible() || !w->windowTitle().contains('{'))
                continue;
            win = w;
            QTimer::singleShot(300, w, [this] { runRoute(); });
            return;
        }
    }

    void runRoute()
    {
        if (!win)
            return;
        QPlainTextEdit *editor = editorOf(win);
        if (route == "reply" || route == "followup") {
            QApplication::clipboard()->setText(probeText());
            if (auto *a = win->findChild<QAction *>(route == "reply" ? "Reply1" : "FollowUp1"))
                a->trigger();
        } else if (route == "draft" || route == "template") {
            if (auto *a = win->findChild<QAction *>(route == "draft" ? "FileOpenDraft"
                                                                      : "FileOpenTemplate"))
                a->trigger();
        } else if (route == "queue") {
            if (auto *b = win->findChild<QAbstractButton *>(QStringLiteral("MailQueueBtn")))
                b->click();
        } else if (route == "drop" && editor) {
            QMimeData mime;
            mime.setText(probeText());
            const QPoint at(5, 5);
            QWidget *target = editor->viewport();
            QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &move);
            QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &drop);
        } else if (route == "dialog" && !steps.isEmpty()) {
            // The window holds text unsaved: the end keeps it.
            if (editor) {
                editor->selectAll();
                editor->insertPlainText(QStringLiteral("Unsaved words kept at a logout."));
            }
            if (auto *a = win->findChild<QAction *>(QString::fromLatin1(steps.first())))
                QTimer::singleShot(0, a, &QAction::trigger);
            return;
        }
        routeDone = true;
    }

    // Once no dialog is up and the editor has the keyboard.
    void sayWhenReady()
    {
        QPlainTextEdit *editor = editorOf(win);
        if (!editor || QApplication::activeModalWidget() || !win->isActiveWindow()
            || QApplication::focusWidget() != editor)
            return;
        ready = true;
        QObject::connect(editor->document(), &QTextDocument::contentsChange, editor,
            [doc = editor->document(), this](int from, int, int added) {
                if (added == 1)
                    say("key " + QString(doc->characterAt(from)).toUtf8() + " (the loop's longest "
                        "stall since the route began " + QByteArray::number(longestStall) + " ms)");
            });
        say("ready " + QByteArray::number(editor->document()->characterCount())
            + " characters (the loop's longest stall " + QByteArray::number(longestStall) + " ms)");
    }
};

void probeStart()
{
    auto *probe = new Probe;
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [probe] { probe->watch(); });
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probeStart)

// The program's children run as they would without the probe.
__attribute__((constructor)) static void keepProbeFromChildren()
{
    unsetenv("LD_PRELOAD");
}

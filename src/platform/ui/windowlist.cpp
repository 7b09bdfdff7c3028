#include "windowlist.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

QList<QWidget *> *ComposeWindowList = nullptr;

namespace {

QPointer<QWidget> g_mainForm;
QPoint g_first;
QPoint g_next;

QSize screenSize(QWidget *form)
{
    QScreen *s = form->screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize(1024, 768);
}

} // namespace

QWidget *MainForm()
{
    return g_mainForm.data();
}

void SetMainForm(QWidget *form)
{
    g_mainForm = form;
}

void CascadeForm(QWidget *form)
{
    if (!ComposeWindowList) {
        ComposeWindowList = new QList<QWidget *>;
        ComposeWindowList->append(form);
        g_first = form->geometry().topLeft();
        g_next = g_first + QPoint(25, 25);
        return;
    }
    if (g_next.x() == 0) {
        QWidget *main = MainForm();
        g_first = (main ? main->geometry().topLeft() : QPoint(0, 0)) + QPoint(25, 25);
        g_next = g_first;
    } else {
        const QSize screen = screenSize(form);
        if (screen.height() - 25 < g_next.y() + form->height())
            g_next.setY(g_first.y());
        if (screen.width() - 25 < g_next.x() + form->width())
            g_next.setX(g_first.x());
    }
    form->setGeometry(QRect(g_next, form->size()));
    ComposeWindowList->append(form);
    g_next += QPoint(25, 25);
}

bool RemoveComposeWindow(QWidget *form)
{
    if (!ComposeWindowList)
        return false;
    ComposeWindowList->removeAll(form);
    if (!ComposeWindowList->isEmpty())
        return false;
    delete ComposeWindowList;
    ComposeWindowList = nullptr;
    if (QWidget *main = MainForm())
        main->close();
    return true;
}

void ResetComposeWindowList()
{
    delete ComposeWindowList;
    ComposeWindowList = nullptr;
    g_first = g_next = QPoint();
}

QWidget *FirstComposeWindow()
{
    return (ComposeWindowList && !ComposeWindowList->isEmpty()) ? ComposeWindowList->first() : nullptr;
}

void CenterOverForm(QWidget *form, QWidget *other)
{
    if (!form || !other)
        return;
    // Positions are those of the window's client area, as placements store them.
    const QRect o = other->geometry();
    const int top = o.y() + (o.height() - form->height()) / 2;
    const int left = o.x() + (o.width() - form->width()) / 2;
    form->setGeometry(QRect(QPoint(left, top), form->size()));
}

QList<QWidget *> ApplicationForms()
{
    QList<QWidget *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isWindow() && !w->inherits("QMenu") && !w->inherits("QDesktopWidget"))
            out.append(w);
    return out;
}

int CancelModalDialogs()
{
    int ended = 0;
    while (QWidget *w = QApplication::activeModalWidget()) {
        if (auto *dialog = qobject_cast<QDialog *>(w)) {
            dialog->reject();
            // A dialog whose Escape asks first, or refuses while it works, ends all the same.
            if (dialog->isVisible())
                dialog->done(QDialog::Rejected);
        } else {
            w->close();
        }
        if (QApplication::activeModalWidget() == w && w->isVisible())
            break;
        ++ended;
    }
    return ended;
}

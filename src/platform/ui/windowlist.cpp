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

// The size a form will have when it is shown: one that was never sized takes the size its
// layout asks for (as showing it would), and no form is smaller than its minimum. A form its
// constructor sized is left as it is (its layout is not run before it is shown).
QSize showingSize(QWidget *form)
{
    if (!form->isVisible() && !form->testAttribute(Qt::WA_Resized))
        form->adjustSize();
    return form->size().expandedTo(form->minimumSize());
}

// rect moved (and, when larger, shrunk) so that it lies within avail.
QRect fitInside(const QRect &rect, const QRect &avail)
{
    QRect r = rect;
    r.setWidth(qMin(r.width(), avail.width()));
    r.setHeight(qMin(r.height(), avail.height()));
    const int left = qBound(avail.left(), r.left(), avail.left() + avail.width() - r.width());
    const int top = qBound(avail.top(), r.top(), avail.top() + avail.height() - r.height());
    r.moveTo(left, top);
    return r;
}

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
    const QSize size = showingSize(form);
    const QRect o = other->geometry();
    const int top = o.y() + (o.height() - size.height()) / 2;
    const int left = o.x() + (o.width() - size.width()) / 2;
    QRect placed(QPoint(left, top), size);
    // Over an owner near a screen edge the form still shows whole; one larger than the screen
    // shrinks to it when its layout lets it (a scrolled form on a small or scaled screen).
    if (QScreen *s = other->screen() ? other->screen() : QGuiApplication::primaryScreen()) {
        const QSize least = form->minimumSize().expandedTo(form->minimumSizeHint());
        const QRect avail = s->availableGeometry();
        if (least.width() <= avail.width() && least.height() <= avail.height())
            placed = fitInside(placed, avail);
    }
    form->setGeometry(placed);
}

void CenterOverOwner(QWidget *form)
{
    if (!form)
        return;
    QWidget *owner = form->parentWidget() ? form->parentWidget()->window() : nullptr;
    const bool ownerShown = owner && owner->isVisible() && !owner->testAttribute(Qt::WA_DontShowOnScreen);
    QScreen *screen = ownerShown ? owner->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    if (ownerShown) {
        CenterOverForm(form, owner);
    } else {
        const QSize size = showingSize(form);
        form->setGeometry(QRect(QPoint(avail.x() + (avail.width() - size.width()) / 2,
                                    avail.y() + (avail.height() - size.height()) / 2),
            size));
    }
    // A dialog larger than a small owner near a screen edge still shows whole.
    form->setGeometry(fitInside(form->geometry(), avail));
}

QRect ClampToScreen(const QRect &rect)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return rect;
    QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (QScreen *s : screens) {
        const QRect i = s->availableGeometry().intersected(rect);
        const qint64 area = qint64(i.width()) * i.height();
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    const QRect avail = (best ? best : QGuiApplication::primaryScreen())->availableGeometry();
    // Enough of the window shows (its top-left corner region) to grab and move it: keep it.
    if (best) {
        const QRect corner(rect.topLeft(), QSize(qMin(rect.width(), 100), qMin(rect.height(), 30)));
        if (avail.contains(corner))
            return rect;
    }
    return fitInside(rect, avail);
}

QList<QWidget *> ApplicationForms()
{
    QList<QWidget *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isWindow() && !w->inherits("QMenu") && !w->inherits("QDesktopWidget"))
            out.append(w);
    return out;
}

namespace {

void cancelModal(QWidget *w)
{
    if (auto *dialog = qobject_cast<QDialog *>(w)) {
        dialog->reject();
        // A dialog whose Escape asks first, or refuses while it works, ends all the same.
        if (dialog->isVisible())
            dialog->done(QDialog::Rejected);
    } else {
        w->close();
    }
}

// Ends every modal window that shows from now on, as soon as its own loop runs (a dialog is
// shown before its exec() loop starts, so the end waits for the next turn of events).
class CancelAsTheyOpen : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (!w->isWindow() || !w->isModal())
            return false;
        QMetaObject::invokeMethod(
            w,
            [p = QPointer<QWidget>(w)] {
                if (p && p->isVisible())
                    cancelModal(p);
            },
            Qt::QueuedConnection);
        return false;
    }
};

QPointer<CancelAsTheyOpen> g_cancelAsTheyOpen;

} // namespace

int CancelModalDialogs()
{
    int ended = 0;
    while (QWidget *w = QApplication::activeModalWidget()) {
        cancelModal(w);
        if (QApplication::activeModalWidget() == w && w->isVisible())
            break;
        ++ended;
    }
    return ended;
}

void CancelDialogsAsTheyOpen(bool on)
{
    if (on == !g_cancelAsTheyOpen.isNull() || !qApp)
        return;
    if (on) {
        g_cancelAsTheyOpen = new CancelAsTheyOpen;
        g_cancelAsTheyOpen->setParent(qApp);
        qApp->installEventFilter(g_cancelAsTheyOpen);
    } else {
        delete g_cancelAsTheyOpen.data();
    }
}

bool CancellingDialogsAsTheyOpen()
{
    return !g_cancelAsTheyOpen.isNull();
}



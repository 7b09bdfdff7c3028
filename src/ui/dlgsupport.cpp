/*
 * Supplies the small forms with fonts, stored placement, a border switch, column lists and a
 * text-view menu. A form restores its placement, takes a SizeSignature, and hands that signature
 * back when it closes, so the settings file is written only after a size change. The border state
 * has no field of its own: SetSizeableBorder encodes it in the minimum and maximum size, and
 * HasSizeableBorder reads it back from there. Helper objects made here are Qt children of the
 * widget passed in, which deletes them.
 */
#include "ui/dlgsupport.h"

#include "shell/global.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QAction>
#include <QEvent>
#include <QKeySequence>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

void ApplyIniFont(QWidget *widget, const char *key)
{
    ApplyFont(widget, ReadIniFont(key));
}

AnsiString SizeSignature(const QWidget *form)
{
    return AnsiString::number(form->width()) + AnsiString::number(form->height());
}

void RestorePlacement(QWidget *form, const char *key)
{
    IniFile ini(GetIniFileName());
    LoadWindowPlacement(form, key, ini);
}

void StorePlacementIfResized(QWidget *form, const char *key, const AnsiString &signature)
{
    // The signature holds the size alone, so a form that was moved but not resized leaves the
    // stored placement as it was.
    if (SizeSignature(form) == signature)
        return;
    IniFile ini(GetIniFileName());
    SaveWindowPlacement(form, key, ini);
}

void SetSizeableBorder(QWidget *form, bool sizeable, QSize minimum)
{
    if (sizeable) {
        form->setMinimumSize(minimum);
        // The maximum has to be lifted as well: setFixedSize set both limits to one size, and the
        // old maximum would go on holding the form.
        form->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        form->setFixedSize(form->size());
    }
}

namespace {

class TShrinkableArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override
    {
        // QScrollArea caps its hint at a few dozen lines; this one asks for everything.
        return widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        // Room for the scroll bars and a little of the content.
        return QSize(verticalScrollBar()->sizeHint().width() * 4,
                     horizontalScrollBar()->sizeHint().height() * 4);
    }
};

} // namespace

QScrollArea *MakeShrinkableArea(QWidget *content, QWidget *parent)
{
    auto *area = new TShrinkableArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    // The content grows with the area, and the scroll bars appear once the area is smaller than
    // the content's minimum size.
    area->setWidgetResizable(true);
    area->setWidget(content);
    return area;
}

bool HasSizeableBorder(const QWidget *form)
{
    return form->minimumSize() != form->maximumSize();
}

namespace {

class TColumnKeeper : public QObject {
public:
    TColumnKeeper(QListWidget *list, int columns) : QObject(list), m_list(list), m_columns(columns)
    {
    }
    void apply()
    {
        // Whole-number division, so columns must not be zero. A viewport 400 pixels wide with 4
        // columns gives cells of 100; one of 60 would give 15 and is raised to 20.
        const int width = m_list->viewport()->width();
        m_list->setGridSize(QSize(qMax(20, width / m_columns), 16));
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Resize)
            apply();
        // False passes the event on, so the viewport still handles its own resize.
        return false;
    }

private:
    QListWidget *m_list;
    int m_columns;
};

} // namespace

void MakeColumnList(QListWidget *list, int columns)
{
    list->setFlow(QListView::TopToBottom);
    list->setWrapping(true);
    list->setResizeMode(QListView::Adjust);
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *keeper = new TColumnKeeper(list, columns);
    list->viewport()->installEventFilter(keeper);
    // The grid must be set once by hand, since the filter acts only on later resizes.
    keeper->apply();
}

TTextViewMenu MakeTextViewMenu(QWidget *form, QPlainTextEdit *view, std::function<void()> onPopup)
{
    TTextViewMenu m;
    m.menu = new QMenu(form);
    m.menu->setObjectName(QStringLiteral("PopupMenu"));
    m.copy = m.menu->addAction(QStringLiteral("&Copy"));
    m.copy->setObjectName(QStringLiteral("Copy1"));
    m.copy->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
    m.selectAll = m.menu->addAction(QStringLiteral("Select &all"));
    m.selectAll->setObjectName(QStringLiteral("Selectall1"));
    m.selectAll->setShortcut(QKeySequence(QStringLiteral("Ctrl+A")));
    m.menu->addSeparator()->setObjectName(QStringLiteral("N1"));
    m.resizeDialog = m.menu->addAction(QStringLiteral("&Resize dialog"));
    m.resizeDialog->setObjectName(QStringLiteral("Resizedialog1"));
    m.lockSize = m.menu->addAction(QStringLiteral("&Lock size"));
    m.lockSize->setObjectName(QStringLiteral("Locksize1"));

    QObject::connect(m.copy, &QAction::triggered, view, &QPlainTextEdit::copy);
    QObject::connect(m.selectAll, &QAction::triggered, view, &QPlainTextEdit::selectAll);
    QObject::connect(m.resizeDialog, &QAction::triggered, form, [form] { SetSizeableBorder(form, true); });
    QObject::connect(m.lockSize, &QAction::triggered, form, [form] { SetSizeableBorder(form, false); });
    QMenu *menu = m.menu;
    // The view sends this signal only while its context menu policy is Qt::CustomContextMenu,
    // which the caller has to set.
    QObject::connect(view, &QWidget::customContextMenuRequested, form,
        [view, menu, onPopup = std::move(onPopup)](const QPoint &p) {
            if (onPopup)
                onPopup();
            menu->exec(view->viewport()->mapToGlobal(p));
        });
    return m;
}


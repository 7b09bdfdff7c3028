#include "ui/dlgsupport.h"

#include "shell/global.h"
#include "shell/utility.h"
#include "ui/settings.h"

#include <QEvent>
#include <QListWidget>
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
    if (SizeSignature(form) == signature)
        return;
    IniFile ini(GetIniFileName());
    SaveWindowPlacement(form, key, ini);
}

void SetSizeableBorder(QWidget *form, bool sizeable, QSize minimum)
{
    if (sizeable) {
        form->setMinimumSize(minimum);
        form->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        form->setFixedSize(form->size());
    }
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
        const int width = m_list->viewport()->width();
        m_list->setGridSize(QSize(qMax(20, width / m_columns), 16));
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Resize)
            apply();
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
    keeper->apply();
}

#include "ui/dlgsupport.h"

#include "shell/global.h"
#include "shell/utility.h"
#include "ui/settings.h"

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

#pragma once

// The draft picker: choose a stored draft by name, or the name to save one under.

#include "ui/namepickers.h"

class TDraftDlg : public TNamePickerDlg {
    Q_OBJECT
public:
    explicit TDraftDlg(QWidget *owner);
    static const TNamePickerKind Kind;
};

// Open mode: the picked draft name with blanks at both ends removed, or "" when cancelled.
AnsiString ChooseDraft(QWidget *owner);
// Save mode: the name typed or picked (never empty, without outer blanks) when closed with Ok,
// else "".
AnsiString AskDraftName(QWidget *owner, const AnsiString &currentName);

#include "ui/draftdlgs.h"

#include "store/vndbs.h"

#include <QListWidget>

const TNamePickerKind TDraftDlg::Kind = {
    "Veltane Drafts",
    "DraftList",
    "Select a draft to open...",
    "Enter the name you want this draft saved as...",
    "draft",
    true,
    true,
    0,
    false,
    "Delete the draft '",
    "You need to enter a name to save the draft as, or click Cancel!   ",
    "Rename Draft",
    "::/html/draftsdlg.htm>drfthelp",
    "draftdlg",
    "&Lock size",
    &ListDrafts,
    &DeleteDraft,
    &RenameDraft,
};

TDraftDlg::TDraftDlg(QWidget *owner)
    : TNamePickerDlg(owner, Kind)
{
}

AnsiString ChooseDraft(QWidget *owner)
{
    TDraftDlg dlg(owner);
    dlg.SetOpenMode();
    return dlg.exec() == 1 ? dlg.Answer() : AnsiString();
}

AnsiString AskDraftName(QWidget *owner, const AnsiString &currentName)
{
    TDraftDlg dlg(owner);
    dlg.SetSaveMode(currentName);
    return dlg.exec() == 1 ? dlg.Answer() : AnsiString();
}

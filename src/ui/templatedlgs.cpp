#include "ui/templatedlgs.h"

#include "store/vndbs.h"

const TNamePickerKind TTemplateDlg::Kind = {
    "Veltane Templates",
    "TempList",
    "Select a template to open...",
    "Enter the name for your template...",
    "template",
    false,
    false,
    540,
    true,
    "Delete the template '",
    "You need to enter a name to save the template as, or click Cancel!   ",
    "Rename Template",
    "::/html/templatedlg.htm>tmpldlg",
    "tempdlg",
    "Lock size",
    &ListTemplates,
    &DeleteTemplate,
    &RenameTemplate,
};

TTemplateDlg::TTemplateDlg(QWidget *owner)
    : TNamePickerDlg(owner, Kind)
{
}

namespace {

AnsiString chooseWith(QWidget *owner, const AnsiString &prompt)
{
    TTemplateDlg dlg(owner);
    dlg.SetOpenMode(prompt);
    return dlg.exec() == 1 ? dlg.Answer() : AnsiString();
}

} // namespace

AnsiString ChooseTemplate(QWidget *owner)
{
    return chooseWith(owner, "Select a template to open...");
}

AnsiString ChooseFollowupTemplate(QWidget *owner)
{
    return chooseWith(owner, "Select a template for your followup...");
}

AnsiString ChooseReplyTemplate(QWidget *owner)
{
    return chooseWith(owner, "Select a template for your reply...");
}

AnsiString AskTemplateName(QWidget *owner, const AnsiString &currentName)
{
    TTemplateDlg dlg(owner);
    dlg.SetSaveMode(currentName);
    return dlg.exec() == 1 ? dlg.Answer() : AnsiString();
}

/*
 * Opens a help topic once two checks pass: that help is loaded and that the current mode's help
 * file exists. Each failed check shows its own message box and returns early.
 */
#include "help.h"

#include "global.h"
#include "platform/help/htmlhelp.h"
#include "platform/ui/messagebox.h"
#include "shell/settings.h"

#include <QFileInfo>

void ShowHelp(QWidget *parent, const AnsiString &topic)
{
    if (!HtmlHelpLoaded()) {
        ShowMessageDlg(parent, "Sorry, there is no program help available!     \nHTML help is not installed on this PC.",
                       mtInformation, mbOK);
        return;
    }
    // Read once, so the file looked for and the wording of the message belong to the same mode.
    const bool expert = ExpertMode();
    const AnsiString file = expert ? GetHelpFileName() : GetWhistleHelpFileName();
    if (!QFileInfo(ToPath(file)).isFile()) {
        const AnsiString name = FromPath(QFileInfo(ToPath(file)).fileName());
        const AnsiString head = expert ? "Sorry, there is no program help available!     \nThe help file "
                                       : "Sorry, there is no Whistle Blower Mode help available!     \nThe help file ";
        ShowMessageDlg(parent, head + name + " is missing.", mtInformation, mbOK);
        return;
    }
    // The topic brings its own separator, so plain joining is enough: ">intro" in expert mode
    // gives "help/vno.htm>intro" under the resource directory.
    HtmlHelpDisplayTopic(parent, file + topic);
}

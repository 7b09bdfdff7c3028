#pragma once

// The help viewer: pages of HTML shipped with the program, shown in help windows
// (QTextBrowser). A help "file" is the path of its default page; a topic is appended to it as
// "::/html/<page>.htm><window type>" (a page beside the default page's directory) or
// "><window type>" (the default page). One window per window type is kept and reused.

#include "platform/text/ansistring.h"

class QWidget;
class QTextBrowser;

// Makes the viewer available; true when it is. (Nothing to load here: always true.)
bool InitHtmlHelp();
// Closes every help window and makes the viewer unavailable.
void DoneHtmlHelp();
bool HtmlHelpLoaded();

struct HelpTopic
{
    AnsiString page;         // the page's full path
    AnsiString windowType;   // empty when the topic names none
    bool valid = false;      // false for a topic that would leave the help directory
};

// Splits "helpfile[::/page][>type]" into the page path and the window type.
HelpTopic ParseHelpTopic(const AnsiString &fileAndTopic);

// Shows the topic in the help window of its type (created on first use, owned by no form so
// that it outlives the window that asked). While a modal dialog runs, the help window belongs
// to that dialog, so that it can be used and stays in front of it; when the dialog closes the
// window stays open on its own. Returns the window, or nullptr when the viewer is not
// available or the topic is invalid.
QWidget *HtmlHelpDisplayTopic(QWidget *parent, const AnsiString &fileAndTopic);

// The browser inside a help window (tests).
QTextBrowser *HelpBrowser(QWidget *helpWindow);

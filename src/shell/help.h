#pragma once

// Program help: the help file of the current user mode, opened at a topic.

#include "platform/text/ansistring.h"

class QWidget;

// Makes help available (called once by start-up) and releases it (the main form's destructor).
bool InitHtmlHelp();
void DoneHtmlHelp();

// Opens the topic ("::/html/page.htm>type", or ">type" for the help file's first page) in the
// help file of the current mode (`expertmode`), or tells the user why it cannot.
void ShowHelp(QWidget *parent, const AnsiString &topic);

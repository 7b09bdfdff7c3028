#pragma once

// Printing the message of a compose editor: a small modal dialog that blinks while the lines go
// to the printer, page by page, and lets the user cancel between two lines.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDate>
#include <QDialog>
#include <QFont>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPrinter;
class QPushButton;
class QTimer;

// What the page layout needs of a printer (sizes in device pixels).
class TPrintCanvas {
public:
    virtual ~TPrintCanvas() = default;
    virtual int PageWidth() = 0;
    virtual int PageHeight() = 0;
    virtual int TextHeight(const AnsiString &text) = 0;
    virtual int TextWidth(const AnsiString &text) = 0;
    virtual void TextOut(int x, int y, const AnsiString &text) = 0;
    virtual void NewPage() = 0;
};

// Lays the lines out: margins and first line 150 pixels from the left and top edges, a line
// advance of the height of "Yy" plus 3, the footer "Page n" centred with its top 150 pixels above
// the bottom edge, a new page when the next line would come within 300 pixels of the bottom, and
// no empty line at the top of a page. stop is asked before each line (it may process window
// messages); true ends the job. Returns false when it was stopped.
bool PrintLines(TPrintCanvas &canvas, const StringList &lines, const std::function<bool()> &stop);

// The lines printed for a message: the title, the date ("mmmm d, yyyy"), an empty line, then
// every line of the editor.
StringList PrintedLines(const AnsiString &title, const QDate &date, const StringList &editorLines);

class TPrintingDlg : public QDialog {
    Q_OBJECT
public:
    TPrintingDlg(QWidget *owner, const StringList &lines, const QFont &font);
    ~TPrintingDlg() override;

    void Timer1Timer();
    bool Cancelled() const { return m_cancelled; }
    bool JobStarted() const { return m_jobStarted; }

    QLabel *msg = nullptr;
    QPushButton *CancelBtn = nullptr;
    QTimer *Timer1 = nullptr;
    // The printer the job goes to (the system's default printer unless changed before the job).
    std::unique_ptr<QPrinter> Printer;

protected:
    void showEvent(QShowEvent *e) override;
    void reject() override;

private:
    void runJob();

    StringList m_lines;
    QFont m_font;
    bool m_cancelled = false;
    bool m_jobStarted = false;
    bool m_portrait = true;
};

// Prints the editor's message with the title on top; caption is the dialog's caption.
void PrintMessage(QWidget *owner, QPlainTextEdit *editor, const AnsiString &title,
    const AnsiString &caption);

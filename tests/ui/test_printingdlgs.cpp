// Printing a message: the page layout against a recording canvas, and the dialog's job against a
// PDF printer.

#include "ui/printingdlgs.h"

#include "uitest.h"

#include <QFile>
#include <QLabel>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>

using namespace uitest;

namespace {

// Pages 1000 x 1000, text 17 pixels high (a line advance of 20), 10 pixels per character.
class RecordingCanvas : public TPrintCanvas {
public:
    // One call on the canvas, kept in the order made, so a test can check the sequence as well as
    // the positions. A new page is recorded with zero coordinates and no text.
    struct Op {
        char kind;   // 'T' text, 'P' new page
        int x, y;
        AnsiString text;
    };
    int PageWidth() override { return 1000; }
    int PageHeight() override { return 1000; }
    int TextHeight(const AnsiString &) override { return 17; }
    int TextWidth(const AnsiString &text) override { return 10 * int(text.size()); }
    void TextOut(int x, int y, const AnsiString &text) override { ops.append({ 'T', x, y, text }); }
    void NewPage() override { ops.append({ 'P', 0, 0, {} }); }
    QList<Op> ops;
};

class Printing : public UiTest {};

} // namespace

TEST_F(Printing, PrintedLinesStartWithTitleAndDate)
{
    const StringList lines = PrintedLines("Subject here", QDate(2026, 3, 5), StringList({ "body" }));
    EXPECT_EQ(lines, StringList({ "Subject here", "March 5, 2026", "", "body" }));
}

TEST_F(Printing, EmptyMessageStillPrintsTitleDateAndFooter)
{
    RecordingCanvas canvas;
    // The empty third argument means that there is no stop function to ask, so the job runs to its
    // end and the result is true.
    EXPECT_TRUE(PrintLines(canvas, PrintedLines("T", QDate(2026, 12, 14), StringList()), {}));
    // The footer is drawn before the page's text, then come title, date and the empty line after
    // them. An empty line is still a TextOut call, which is why the count is 4 and not 3.
    ASSERT_EQ(canvas.ops.size(), 4);
    EXPECT_EQ(canvas.ops[0].text, "Page 1");
    // "Page 1" has 6 characters of 10 pixels, so it is 60 wide and centred at x = 470.
    EXPECT_EQ(canvas.ops[0].x, (1000 - 60) / 2);
    EXPECT_EQ(canvas.ops[0].y, 850);
    EXPECT_EQ(canvas.ops[1].text, "T");
    EXPECT_EQ(canvas.ops[1].x, 150);
    EXPECT_EQ(canvas.ops[1].y, 150);
    EXPECT_EQ(canvas.ops[2].text, "December 14, 2026");
    EXPECT_EQ(canvas.ops[2].y, 170);
    EXPECT_EQ(canvas.ops[3].text, "");
}

TEST_F(Printing, PagesBreakAndNeverBeginWithAnEmptyLine)
{
    // 28 lines fill a page (150 .. 690); then two empty lines and one more.
    StringList lines;
    for (int i = 0; i < 28; ++i)
        lines.Add("line " + AnsiString::number(i));
    lines.Add("");
    lines.Add("");
    lines.Add("last");
    RecordingCanvas canvas;
    EXPECT_TRUE(PrintLines(canvas, lines, {}));
    // Footer and 28 lines, the page break, then the second footer and "last". The two empty lines
    // fall at the top of page 2 and leave no entry at all.
    ASSERT_EQ(canvas.ops.size(), 1 + 28 + 1 + 2);
    EXPECT_EQ(canvas.ops[28].text, "line 27");
    // The first line is at 150 and each one after it 20 lower: 150 + 27 * 20 = 690.
    EXPECT_EQ(canvas.ops[28].y, 690);
    EXPECT_EQ(canvas.ops[29].kind, 'P');
    EXPECT_EQ(canvas.ops[30].text, "Page 2");
    EXPECT_EQ(canvas.ops[31].text, "last");
    EXPECT_EQ(canvas.ops[31].y, 150);
}

TEST_F(Printing, StopEndsTheJobBetweenLines)
{
    int asked = 0;
    RecordingCanvas canvas;
    // The function is asked before each line: the first two answers let "a" and "b" through, the
    // third is true and ends the job before "c". The result is then false.
    EXPECT_FALSE(PrintLines(canvas, StringList({ "a", "b", "c" }), [&] { return ++asked == 3; }));
    ASSERT_EQ(canvas.ops.size(), 3);   // footer, a, b
    EXPECT_EQ(canvas.ops[2].text, "b");
}

TEST_F(Printing, DialogPrintsToThePrinterAndCloses)
{
    const QString pdf = tmp.filePath("out.pdf");
    TPrintingDlg dlg(nullptr, PrintedLines("T", QDate(2026, 1, 2), StringList({ "hello" })), QFont());
    EXPECT_EQ(dlg.msg->text(), QStringLiteral("  Wait..."));
    // The output is switched to a PDF file as soon as the dialog is up, before the job opens the
    // printer. The handler does not close the dialog; it closes by itself when the job is done.
    whenModal([&](QWidget *) {
        dlg.Printer->setOutputFormat(QPrinter::PdfFormat);
        dlg.Printer->setOutputFileName(pdf);
    });
    EXPECT_EQ(dlg.exec(), 1);
    EXPECT_TRUE(dlg.JobStarted());
    EXPECT_EQ(dlg.msg->text(), QStringLiteral("Job Complete!"));
    EXPECT_FALSE(dlg.CancelBtn->isEnabled());
    QFile f(pdf);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.read(5).startsWith("%PDF"));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(Printing, CancelDuringTheJobAbortsIt)
{
    StringList body;
    for (int i = 0; i < 400; ++i)
        body.Add("line " + AnsiString::number(i));
    TPrintingDlg dlg(nullptr, PrintedLines("T", QDate(2026, 1, 2), body), QFont());
    QTimer watcher;
    // With interval 0 the timer fires whenever the event loop runs, so the click can land mid-job
    // only if the dialog handles events while it prints. The 400 lines give it time to do so.
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (dlg.JobStarted() && dlg.CancelBtn->isEnabled()) {
            dlg.CancelBtn->click();
            // One click is enough; a timer left running would go on polling the dialog.
            watcher.stop();
        }
    });
    whenModal([&](QWidget *) {
        dlg.Printer->setOutputFormat(QPrinter::PdfFormat);
        dlg.Printer->setOutputFileName(tmp.filePath("cancel.pdf"));
        watcher.start();
    });
    EXPECT_EQ(dlg.exec(), 2);
    EXPECT_TRUE(dlg.Cancelled());
    // The label ends with the same text as after a full job; the result 2 and Cancelled() tell the
    // two apart.
    EXPECT_EQ(dlg.msg->text(), QStringLiteral("Job Complete!"));
}

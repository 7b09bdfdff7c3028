/*
 * Paginates a list of lines and prints it as a job the user can cancel. PrintMessage gathers the
 * text and runs TPrintingDlg; showing the dialog starts a timer, whose first tick calls runJob,
 * and that drives PrintLines through a painter-backed canvas. The job runs on the user-interface
 * thread, so its stop callback pumps events, and Cancel or Escape merely set m_cancelled for it to
 * read. The dialog closes from the end of runJob.
 */
#include "ui/printingdlgs.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "ui/dlgsupport.h"

#include <QApplication>
#include <QDate>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Both are in the canvas's own units, which for the printer are device pixels.
constexpr int kMargin = 150;
constexpr int kBottomReserve = 300;

// The canvas of a real printer (any paged device) through a painter.
class TPainterCanvas : public TPrintCanvas {
public:
    // Keeps references only, so printer and painter must outlive the canvas; the painter must
    // already be active with its font set, since the measurements come from it.
    TPainterCanvas(QPrinter &printer, QPainter &painter) : m_printer(printer), m_painter(painter)
    {
    }
    int PageWidth() override { return m_printer.width(); }
    int PageHeight() override { return m_printer.height(); }
    int TextHeight(const AnsiString &text) override
    {
        return m_painter.fontMetrics().boundingRect(ToQString(text)).height();
    }
    int TextWidth(const AnsiString &text) override
    {
        return m_painter.fontMetrics().horizontalAdvance(ToQString(text));
    }
    void TextOut(int x, int y, const AnsiString &text) override
    {
        // Positions name the top of the text, as on the printer's canvas.
        m_painter.drawText(x, y + m_painter.fontMetrics().ascent(), ToQString(text));
    }
    void NewPage() override { m_printer.newPage(); }

private:
    QPrinter &m_printer;
    QPainter &m_painter;
};

} // namespace

// Returns false as soon as stop answers true; it is asked before each line, and an empty function
// means no stopping. With a page height of 3000 and a text height of 50, step is 53: lines start
// at 150, 203 and so on to 2694, and the next position, 2747, exceeds 2700, so a page takes 49
// lines.
bool PrintLines(TPrintCanvas &canvas, const StringList &lines, const std::function<bool()> &stop)
{
    const int step = canvas.TextHeight("Yy") + 3;
    int y = kMargin;
    int page = 1;
    for (const AnsiString &line : lines) {
        if (stop && stop())
            return false;
        // y equals kMargin only until a page has its first line, so the footer is drawn once per
        // page, together with that line. Skipping an empty line leaves y alone, so a whole run of
        // them is dropped.
        if (y == kMargin) {
            if (line.isEmpty())
                continue;   // a page never begins with an empty line
            const AnsiString footer = "Page " + AnsiString::number(page);
            canvas.TextOut((canvas.PageWidth() - canvas.TextWidth(footer)) / 2,
                canvas.PageHeight() - kMargin, footer);
        }
        canvas.TextOut(kMargin, y, line);
        y += step;
        if (y > canvas.PageHeight() - kBottomReserve) {
            canvas.NewPage();
            y = kMargin;
            ++page;
        }
    }
    return true;
}

StringList PrintedLines(const AnsiString &title, const QDate &date, const StringList &editorLines)
{
    StringList lines;
    lines.Add(title);
    // The fixed English locale keeps the month name independent of the system's language.
    lines.Add(FromQString(QLocale(QLocale::English).toString(date, QStringLiteral("MMMM d, yyyy"))));
    lines.Add(AnsiString());
    lines.AddStrings(editorLines);
    return lines;
}

TPrintingDlg::TPrintingDlg(QWidget *owner, const StringList &lines, const QFont &font)
    : QDialog(owner), m_font(font)
{
    Printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // The dialog works on its own list, because the job starts only after the constructor has
    // returned.
    m_lines.Assign(lines);
    setObjectName(QStringLiteral("PrintingDlg"));
    // No title-bar buttons: the dialog closes itself when the job is over.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    msg = new QLabel(QStringLiteral("  Wait..."), this);
    msg->setObjectName(QStringLiteral("msg"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setDefault(true);
    connect(CancelBtn, &QPushButton::clicked, this, [this] { m_cancelled = true; });
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

    auto *main = new QVBoxLayout(this);
    main->addWidget(msg);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CancelBtn);
    buttons->addStretch();
    main->addLayout(buttons);
    ApplyIniFont(this, "dialogfont");
    // Comes after ApplyIniFont so that the size hint is measured with the final font.
    setFixedSize(sizeHint().expandedTo(QSize(220, 100)));
    CenterOverForm(this, owner);
}

TPrintingDlg::~TPrintingDlg() = default;

void TPrintingDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    Timer1->start();
}

// Not calling the base version keeps the dialog open, so runJob's painter and printer are not left
// behind by an early close.
void TPrintingDlg::reject()
{
    // Escape only asks for the cancel; the job closes the dialog when it stops.
    m_cancelled = true;
}

void TPrintingDlg::Timer1Timer()
{
    const QString text = msg->text();
    if (text == QStringLiteral("  Wait...") || text == QStringLiteral("  Printing..."))
        msg->setText(QString());
    else if (text.isEmpty())
        msg->setText(QStringLiteral("  Printing..."));
    if (m_jobStarted)
        return;
    // Set before runJob, which processes events, so no later tick can start a second job.
    m_jobStarted = true;
    runJob();
}

void TPrintingDlg::runJob()
{
    // The orientation has to be set before painter.begin, as the page size PrintLines asks for
    // depends on it.
    Printer->setPageOrientation(m_portrait ? QPageLayout::Portrait : QPageLayout::Landscape);
    QPainter painter;
    bool finished = false;
    bool opened = !m_cancelled && painter.begin(Printer.get());
    if (opened) {
        QFont font(m_font.family());
        // Only family and size are carried over. pointSizeF is -1 for a font sized in pixels, and
        // 10 points are used then.
        font.setPointSizeF(m_font.pointSizeF() > 0 ? m_font.pointSizeF() : 10);
        painter.setFont(font);
        TPainterCanvas canvas(*Printer, painter);
        finished = PrintLines(canvas, m_lines, [this] {
            QApplication::processEvents();
            return m_cancelled;
        });
    }
    // Stopped first, so that no tick handled by the event processing below replaces the closing
    // text.
    Timer1->stop();
    msg->setText(QStringLiteral("Job Complete!"));
    CancelBtn->setEnabled(false);
    QApplication::processEvents();
    if (opened) {
        if (finished)
            painter.end();     // the printer prints the document
        else {
            // The abort must precede end(), which would otherwise complete the document.
            Printer->abort();
            painter.end();
        }
    } else if (!m_cancelled) {
        ShowMessageDlg(this, "The printer could not be opened.", mtError, mbOK);
    }
    Delay(500);
    // Calls the base directly because reject() here does not close. The result is 1 only when
    // PrintLines got through all the lines.
    QDialog::done(finished ? 1 : 2);
}

// Without an editor the page still carries title and date, in the default font.
void PrintMessage(QWidget *owner, QPlainTextEdit *editor, const AnsiString &title,
    const AnsiString &caption)
{
    StringList editorLines;
    if (editor)
        GetRichEditText(editor, editorLines);
    TPrintingDlg dlg(owner, PrintedLines(title, QDate::currentDate(), editorLines),
        editor ? editor->font() : QFont());
    dlg.setWindowTitle(ToQString(caption));
    dlg.exec();
}

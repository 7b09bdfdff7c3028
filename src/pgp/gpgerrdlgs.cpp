/*
 * Shows the user what gpg reported: the error lines at first, the status lines behind them on
 * request. ShowGPGError takes the two lists apart, while ShowGPGErrorText cuts one combined list
 * and ends in the same call. The dialog keeps both lists; fill puts one text into the box and
 * remembers its lines, and FormShow sizes the window from those remembered lines, so it has to run
 * again after each change of text. With the message-box seam installed no window is built and the
 * lists are only recorded.
 */
#include "gpgerrdlgs.h"

#include "platform/ui/messagebox.h"

#include "shell/utility.h"
#include "shell/settings.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QList<GPGErrorSeam::Record> &records()
{
    // Built on first use, so it doesn't depend on the order in which static objects of different
    // units are set up.
    static QList<GPGErrorSeam::Record> r;
    return r;
}

} // namespace

QList<GPGErrorSeam::Record> GPGErrorSeam::shown()
{
    return records();
}
void GPGErrorSeam::clear()
{
    records().clear();
}

TGPGerrDlg::TGPGerrDlg(QWidget *owner, const StringList &errorLines, const StringList &statusLines)
    : QDialog(owner)
    , m_status(statusLines)
    , m_errors(errorLines)
{
    setWindowTitle(QStringLiteral("GPG Error"));
    ApplyFont(this, ReadIniFont("dialogfont"));
    resize(393, 176);

    Label1 = new QLabel(QStringLiteral("GPG reports :"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    ErrorBox = new QTextEdit(this);
    ErrorBox->setObjectName(QStringLiteral("ErrorBox"));
    ErrorBox->setReadOnly(true);
    ErrorBox->setLineWrapMode(QTextEdit::NoWrap);
    ErrorBox->setFocusPolicy(Qt::NoFocus);
    ApplyFont(ErrorBox, ReadIniFont("editorfont"));
    ErrorBox->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ErrorBox, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        QMenu menu(this);
        QAction *copy = menu.addAction(QStringLiteral("Copy"));
        copy->setObjectName(QStringLiteral("Copy1"));
        copy->setEnabled(true);
        connect(copy, &QAction::triggered, this,
            [this] { QApplication::clipboard()->setText(ErrorBox->textCursor().selectedText()); });
        // exec returns only when the menu has closed, so the menu can live on the stack and the
        // Copy action is still there when it is triggered.
        menu.exec(ErrorBox->mapToGlobal(pos));
    });
    // Takes the window's own background, so that the read-only box doesn't look like a field to
    // type in.
    QPalette pal = ErrorBox->palette();
    pal.setColor(QPalette::Base, palette().color(QPalette::Window));
    ErrorBox->setPalette(pal);

    StatusBtn = new QPushButton(QStringLiteral("More..."), this);
    StatusBtn->setObjectName(QStringLiteral("StatusBtn"));
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(StatusBtn, &QPushButton::clicked, this, &TGPGerrDlg::StatusBtnClick);

    auto *lay = new QVBoxLayout(this);
    lay->addWidget(Label1);
    lay->addWidget(ErrorBox, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addStretch();
    buttons->addWidget(StatusBtn);
    lay->addLayout(buttons);

    // The text must be in place before the window is shown, because showEvent measures it. Without
    // status lines the button is hidden, as there would be nothing more to show.
    fill(m_errors);
    StatusBtn->setVisible(m_status.Count() > 0);
    OkBtn->setFocus();
}

void TGPGerrDlg::fill(const StringList &lines)
{
    m_shown = lines;
    QStringList text;
    for (const AnsiString &l : lines)
        text << ToQString(l);
    ErrorBox->setPlainText(text.join(QLatin1Char('\n')));
}

StringList TGPGerrDlg::ShownLines() const
{
    return m_shown;
}

void TGPGerrDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

void TGPGerrDlg::FormShow()
{
    // Fit the box to its text: a line per line plus two, the widest line plus a margin.
    const QFontMetrics fm(ErrorBox->font());
    // With a font height of 16 and 5 lines this gives 16 * 7 = 112 pixels.
    const int needH = fm.height() * (m_shown.Count() + 2);
    int needW = 0;
    for (const AnsiString &l : m_shown)
        needW = qMax(needW, fm.horizontalAdvance(ToQString(l)));
    // The window's height less the box's is what the label, buttons and margins take, and that
    // part stays: a window of 176 with a box of 100 that needs 112 becomes 188.
    const int h = height() - ErrorBox->height() + needH;
    const int w = qMax(400, width() - ErrorBox->width() + needW + 40);
    resize(w, h);
}

void TGPGerrDlg::StatusBtnClick()
{
    // The button's caption is the only record of which of the two texts is showing, so both
    // branches must set it.
    if (StatusBtn->text() == QStringLiteral("More...")) {
        // Works on a copy: m_errors has to stay as it was for "Less..." to bring it back.
        StringList lines = m_errors;
        lines.Add("");
        lines.Add("-------------------");
        lines.Add("");
        lines.AddStrings(m_status);
        fill(lines);
        StatusBtn->setText(QStringLiteral("Less..."));
    } else {
        fill(m_errors);
        StatusBtn->setText(QStringLiteral("More..."));
    }
    FormShow();
}

void ShowGPGError(QWidget *owner, const StringList &errorLines, const StringList &statusLines)
{
    if (MessageBoxSeam::installed()) {
        records().append({ errorLines, statusLines });
        return;
    }
    TGPGerrDlg dlg(owner, errorLines, statusLines);
    dlg.exec();
}

void ShowGPGErrorText(QWidget *owner, const StringList &lines)
{
    StringList errors, status;
    bool inStatus = false;
    for (const AnsiString &l : lines) {
        // Only the first "-----" separates; a later one is kept as a status line. The lines a,
        // -----, b, ----- give the errors {a} and the status {b, -----}. With no separator
        // everything counts as an error line and the dialog shows no "More..." button.
        if (!inStatus && l == "-----") {
            inStatus = true;
            continue;
        }
        (inStatus ? status : errors).Add(l);
    }
    ShowGPGError(owner, errors, status);
}

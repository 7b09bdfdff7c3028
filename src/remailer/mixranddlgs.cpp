/*
 * Runs the scribble dialog that fills the library's entropy pool. The drawing box holds no logic:
 * it forwards mouse and paint events to callbacks that the dialog installs in its constructor. A
 * press starts a stroke, each movement during it is recorded in Points and passed to the library,
 * and the percentage the library returns decides whether OK is usable. Painting replays Points
 * from the beginning, so the picture survives a repaint. OK, Cancel and closing the window all end
 * in done(), which asks for confirmation unless the result is Accepted.
 */
#include "mixranddlgs.h"

#include "mixmaster.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>

// ---- Drawing box ------------------------------------------------------------------------------

TMixPaintBox::TMixPaintBox(QWidget *parent) : QWidget(parent)
{
    // Movements without a button arrive too; the dialog ignores them.
    setMouseTracking(true);
}

void TMixPaintBox::mousePressEvent(QMouseEvent *e)
{
    // The callbacks are empty until the dialog sets them, and calling an empty std::function
    // throws, so each handler tests its callback first.
    if (onMouseDown)
        onMouseDown(e);
}

void TMixPaintBox::mouseMoveEvent(QMouseEvent *e)
{
    if (onMouseMove)
        onMouseMove(e);
}

void TMixPaintBox::mouseReleaseEvent(QMouseEvent *e)
{
    if (onMouseUp)
        onMouseUp(e);
}

void TMixPaintBox::paintEvent(QPaintEvent *)
{
    // The painter lives only for this event; a callback may draw with it but must not keep a
    // reference to it.
    QPainter p(this);
    if (onPaint)
        onPaint(p);
}

// ---- Dialog -------------------------------------------------------------------------------------

TMixRandDlg::TMixRandDlg(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("MixRandDlg"));
    setWindowTitle(QStringLiteral(" Veltane Anonymous Remailer Client "));
    QFont f(QStringLiteral("Microsoft Sans Serif"));
    f.setPixelSize(13);
    setFont(f);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Box | QFrame::Raised);

    Label3 = new QLabel(QStringLiteral("Mixmaster Entropy Pool"), Bevel1);
    Label3->setObjectName(QStringLiteral("Label3"));
    QFont hf(QStringLiteral("Times New Roman"));
    hf.setStyleHint(QFont::Serif);
    hf.setPixelSize(19);
    Label3->setFont(hf);
    Label3->setAlignment(Qt::AlignCenter);
    QPalette lp = Label3->palette();
    lp.setColor(QPalette::WindowText, Qt::black);
    Label3->setPalette(lp);

    Label1 = new QLabel(
        QStringLiteral("I need to gather some random mouse moves to seed mixmaster's entropy pool.  "
                       "Press your left mouse button and scribble in the box below. You might try "
                       "to write your name. This is a great source of random data for encryption "
                       "purposes."),
        Bevel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);

    Panel1 = new QFrame(Bevel1);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    QPalette pp = Panel1->palette();
    // The drawing box inherits this palette from its parent, so PaintBox1Paint gets the panel's
    // own background when it asks for the Window colour.
    pp.setColor(QPalette::Window, pp.color(QPalette::Base));
    Panel1->setPalette(pp);
    Panel1->setMinimumHeight(150);

    PaintBox1 = new TMixPaintBox(Panel1);
    PaintBox1->setObjectName(QStringLiteral("PaintBox1"));
    // The lambdas capture the dialog. The box is a descendant of the dialog and is destroyed with
    // it, so the pointer does not go stale.
    PaintBox1->onMouseDown = [this](QMouseEvent *e) { PaintBox1MouseDown(e); };
    PaintBox1->onMouseMove = [this](QMouseEvent *e) { PaintBox1MouseMove(e); };
    PaintBox1->onMouseUp = [this](QMouseEvent *e) { PaintBox1MouseUp(e); };
    PaintBox1->onPaint = [this](QPainter &p) { PaintBox1Paint(p); };
    // The drawing box fills the panel inside its bevel.
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(PaintBox1);

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    // Enter and a click do nothing until ShowEntropyPercent enables the button at 100 percent.
    OkBtn->setEnabled(false);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);

    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Enter always means OK, even while Cancel has the focus.
    CancelBtn->setAutoDefault(false);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    for (QPushButton *b : { OkBtn, CancelBtn })
        b->setMinimumWidth(85);

    // Laid out rather than placed: the text takes the lines it needs in whatever font the
    // desktop gives it, so nothing is cut off.
    auto *inside = new QVBoxLayout(Bevel1);
    inside->setContentsMargins(16, 8, 16, 10);
    inside->setSpacing(6);
    inside->addWidget(Label3);
    inside->addWidget(Label1);
    inside->addWidget(Panel1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addSpacing(12);
    buttons->addWidget(CancelBtn);
    buttons->addStretch();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 10);
    outer->setSpacing(10);
    outer->addWidget(Bevel1, 1);
    outer->addLayout(buttons);

    // Must come after the layouts are in place, because fitToText measures through layout()
    // without testing it for null.
    fitToText();

    if (!owner) {
        if (QScreen *s = QApplication::primaryScreen()) {
            // Centred with the final size, hence after fitToText. The qMax keeps the top left
            // corner on the screen: on an area 1920 wide starting at 0 the centre is 959, so a
            // dialog 558 wide goes to x = 680.
            const QRect avail = s->availableGeometry();
            move(qMax(avail.left(), avail.center().x() - width() / 2),
                qMax(avail.top(), avail.center().y() - height() / 2));
        }
    }
}

void TMixRandDlg::fitToText()
{
    // A fixed dialog border: the designed client area, or more where the text needs it.
    QLayout *outer = layout();
    // An earlier call fixed both limits. They are lifted and the cached layout sizes dropped
    // before the texts are measured in their present font.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    outer->invalidate();
    outer->activate();
    // With a text minimum of 400, w starts at 558; on a screen with 480 available it becomes 480.
    // The text minimum wins over the screen.
    int w = qMax(558, outer->totalMinimumSize().width());
    // A screen narrower than the design (large scaling) gets a narrower dialog, not a cut one.
    if (QScreen *s = screen() ? screen() : QApplication::primaryScreen())
        w = qMax(outer->totalMinimumSize().width(), qMin(w, s->availableGeometry().width()));
    // The wrapped label needs more height the narrower it is, so the width has to be settled
    // first.
    const int h = qMax(359, outer->hasHeightForWidth() ? outer->totalHeightForWidth(w)
                                                       : outer->totalMinimumSize().height());
    setFixedSize(w, h);
}

void TMixRandDlg::changeEvent(QEvent *e)
{
    QDialog::changeEvent(e);
    // Setting the font in the constructor already raises this event, before there is any layout to
    // measure.
    if (e->type() == QEvent::FontChange && layout())
        fitToText();
}

AnsiString TMixRandDlg::PercentText() const
{
    char buf[64];
    // Rounded and padded to three places: 7.4 gives two spaces and "7%". ShowEntropyPercent
    // compares the unrounded value, so 99.6 reads as 100% while OK stays disabled.
    std::snprintf(buf, sizeof buf, "%3.0f%%", EntropyPercent);
    return AnsiString(buf);
}

void TMixRandDlg::PaintBox1MouseDown(QMouseEvent *e)
{
    const QPoint p = e->position().toPoint();
    m_pen = p;
    // The press only records where the stroke starts; the library hears of movements, not of this
    // point.
    Points.Add(IntToStr(p.x()) + "," + IntToStr(p.y()));
    Scribbling = true;
}

void TMixRandDlg::PaintBox1MouseMove(QMouseEvent *e)
{
    if (!Scribbling)
        return;
    const QPoint p = e->position().toPoint();
    Points.Add(IntToStr(p.x()) + "," + IntToStr(p.y()));
    m_pen = p;
    // The library takes the position as a window message's lParam: x low, y high, 16 bits each.
    const quint32 lparam = (quint32(p.x()) & 0xFFFF) | ((quint32(p.y()) & 0xFFFF) << 16);
    EntropyPercent = MixlibRndMouse(0x200, 0, lparam);
    ShowEntropyPercent();
}

void TMixRandDlg::PaintBox1MouseUp(QMouseEvent *)
{
    Scribbling = false;
}

void TMixRandDlg::PaintBox1Paint(QPainter &p)
{
    p.setPen(PaintBox1->palette().color(QPalette::WindowText));
    // All strokes are kept as one joined line.
    QPoint prev;
    for (int i = 0; i < Points.Count(); ++i) {
        const AnsiString &s = Points[i];
        const qsizetype comma = s.indexOf(',');
        const QPoint pt(StrToIntDef(s.left(comma), 0), StrToIntDef(s.mid(comma + 1), 0));
        if (i > 0)
            p.drawLine(prev, pt);
        prev = pt;
    }
    const QString text = ToQString(PercentText());
    const QFontMetrics fm = p.fontMetrics();
    const int w = fm.horizontalAdvance(text);
    // Right-aligned, 8 pixels from the panel's edge: with a panel 500 wide and a text 30 wide the
    // figure starts at x = 462.
    const QRect figure(Panel1->width() - w - 8, 4, w, fm.height());
    // The strokes pass under the figure: it stays readable however the box is scribbled over.
    p.fillRect(figure.adjusted(-2, 0, 2, 0), PaintBox1->palette().color(QPalette::Window));
    // drawText takes the baseline, not the top, so the ascent is added to the top margin of 4.
    p.drawText(figure.left(), 4 + fm.ascent(), text);
}

void TMixRandDlg::ShowEntropyPercent()
{
    // Judged anew after every recorded movement, so OK follows the library's latest figure.
    OkBtn->setEnabled(EntropyPercent >= 100);
    if (OkBtn->isEnabled())
        QApplication::beep();
    PaintBox1->update();
}

void TMixRandDlg::done(int result)
{
    // When the program is asked to end (a logout), it ends: no question holds it up.
    if (result != QDialog::Accepted && !ApplicationTerminated()) {
        // No is the default answer. Returning without calling the base class leaves the dialog
        // open and exec() running.
        const int r = ShowCaptionBox(
            this, "I'll have to quit the VN program if you cancel now. Are you sure?  ", "Confirm",
            mtConfirmation, mbYesNo, mrNo);
        if (r != mrYes)
            return;
    }
    QDialog::done(result);
}

bool RunMixRandDlg(QWidget *owner)
{
    TMixRandDlg dlg(owner);
    return dlg.exec() == QDialog::Accepted;
}

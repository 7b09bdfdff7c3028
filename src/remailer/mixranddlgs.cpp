#include "mixranddlgs.h"

#include "mixmaster.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include <cstdio>

// ---- Drawing box ------------------------------------------------------------------------------

TMixPaintBox::TMixPaintBox(QWidget *parent) : QWidget(parent)
{
    // Movements without a button arrive too; the dialog ignores them.
    setMouseTracking(true);
}

void TMixPaintBox::mousePressEvent(QMouseEvent *e)
{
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
    QPainter p(this);
    if (onPaint)
        onPaint(p);
}

// ---- Dialog -------------------------------------------------------------------------------------

TMixRandDlg::TMixRandDlg(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("MixRandDlg"));
    setWindowTitle(QStringLiteral(" Veltane Anonymous Remailer Client "));
    setFixedSize(558, 359);
    QFont f(QStringLiteral("Microsoft Sans Serif"));
    f.setPixelSize(13);
    setFont(f);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Box | QFrame::Raised);
    Bevel1->setGeometry(8, 8, 542, 304);

    Label3 = new QLabel(QStringLiteral("Mixmaster Entropy Pool"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    QFont hf(QStringLiteral("Times New Roman"));
    hf.setPixelSize(19);
    Label3->setFont(hf);
    Label3->setAlignment(Qt::AlignCenter);
    QPalette lp = Label3->palette();
    lp.setColor(QPalette::WindowText, Qt::black);
    Label3->setPalette(lp);
    Label3->setGeometry(16, 16, 526, 26);

    Label1 = new QLabel(
        QStringLiteral("I need to gather some random mouse moves to seed mixmaster's entropy pool.  "
                       "Press your left mouse button and scribble in the box below. You might try "
                       "to write your name. This is a great source of random data for encryption "
                       "purposes."),
        this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setGeometry(24, 46, 510, 52);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    QPalette pp = Panel1->palette();
    pp.setColor(QPalette::Window, pp.color(QPalette::Base));
    Panel1->setPalette(pp);
    Panel1->setGeometry(24, 104, 510, 198);

    PaintBox1 = new TMixPaintBox(Panel1);
    PaintBox1->setObjectName(QStringLiteral("PaintBox1"));
    PaintBox1->setGeometry(Panel1->contentsRect());
    PaintBox1->onMouseDown = [this](QMouseEvent *e) { PaintBox1MouseDown(e); };
    PaintBox1->onMouseMove = [this](QMouseEvent *e) { PaintBox1MouseMove(e); };
    PaintBox1->onMouseUp = [this](QMouseEvent *e) { PaintBox1MouseUp(e); };
    PaintBox1->onPaint = [this](QPainter &p) { PaintBox1Paint(p); };

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    OkBtn->setEnabled(false);
    OkBtn->setGeometry(188, 322, 85, 27);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);

    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Enter always means OK, even while Cancel has the focus.
    CancelBtn->setAutoDefault(false);
    CancelBtn->setGeometry(285, 322, 85, 27);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    if (!owner) {
        if (QScreen *s = QApplication::primaryScreen())
            move(s->availableGeometry().center() - rect().center());
    }
}

AnsiString TMixRandDlg::PercentText() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3.0f%%", EntropyPercent);
    return AnsiString(buf);
}

void TMixRandDlg::PaintBox1MouseDown(QMouseEvent *e)
{
    const QPoint p = e->position().toPoint();
    m_pen = p;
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
    const int w = p.fontMetrics().horizontalAdvance(text);
    p.drawText(Panel1->width() - w - 8, 4 + p.fontMetrics().ascent(), text);
}

void TMixRandDlg::ShowEntropyPercent()
{
    OkBtn->setEnabled(EntropyPercent >= 100);
    if (OkBtn->isEnabled())
        QApplication::beep();
    PaintBox1->update();
}

void TMixRandDlg::done(int result)
{
    if (result != QDialog::Accepted) {
        const int r = ShowCaptionBox(
            this, "I'll have to quit the VN program if you cancel now. Are you sure?  ", "Confirm",
            mtConfirmation, mbYesNo);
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

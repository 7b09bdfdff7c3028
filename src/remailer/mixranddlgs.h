#pragma once

// The entropy dialog: when the library's entropy file is missing at start-up the user scribbles
// in a drawing box, every movement with a button held goes to the library's rnd_mouse, and OK
// becomes usable once the library reports its pool full.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>
#include <QPoint>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;

// The drawing box; the dialog handles its events.
class TMixPaintBox : public QWidget
{
    Q_OBJECT
public:
    explicit TMixPaintBox(QWidget *parent = nullptr);

    std::function<void(QMouseEvent *)> onMouseDown, onMouseMove, onMouseUp;
    std::function<void(QPainter &)> onPaint;

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
};

class TMixRandDlg : public QDialog
{
    Q_OBJECT
public:
    explicit TMixRandDlg(QWidget *owner = nullptr);

    // Recorded positions, "x,y", in drawing-box coordinates.
    StringList Points;
    bool Scribbling = false;
    double EntropyPercent = 0;

    // The percentage as shown: "%3.0f" and "%".
    AnsiString PercentText() const;

    QFrame *Bevel1 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QFrame *Panel1 = nullptr;
    TMixPaintBox *PaintBox1 = nullptr;

    void done(int result) override;   // the close query

protected:
    void changeEvent(QEvent *e) override;

private:
    // The dialog's fixed size: at least the designed client area, and tall enough for the
    // texts in the font they have.
    void fitToText();
    void PaintBox1MouseDown(QMouseEvent *e);
    void PaintBox1MouseMove(QMouseEvent *e);
    void PaintBox1MouseUp(QMouseEvent *e);
    void PaintBox1Paint(QPainter &p);
    void ShowEntropyPercent();

    QPoint m_pen;
};

// Shows the dialog modally; true when it closed with OK.
bool RunMixRandDlg(QWidget *owner);

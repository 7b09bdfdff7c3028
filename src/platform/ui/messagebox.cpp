#include "messagebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QPushButton>

namespace {

struct Seam
{
    bool installed = false;
    QList<int> answers;
    QList<MessageBoxRecord> records;
};

Seam &seam()
{
    static Seam s;
    return s;
}

int firstButtonResult(int buttons)
{
    return ((buttons & 3) == 3 || (buttons & 4)) ? mrYes : mrOk;
}

int showBox(QWidget *owner, const AnsiString &text, const AnsiString &caption, int type, int buttons)
{
    if (seam().installed) {
        MessageBoxRecord r{caption, text, type, buttons, 0};
        r.result = seam().answers.isEmpty() ? firstButtonResult(buttons) : seam().answers.takeFirst();
        seam().records.append(r);
        return r.result;
    }

    QMessageBox box(owner);
    switch (type) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setWindowTitle(ToQString(caption));
    box.setText(ToQString(text));
    box.setTextFormat(Qt::PlainText);

    QList<QPair<QPushButton *, int>> made;
    auto add = [&](const char *label, QMessageBox::ButtonRole role, int result) {
        made.append({box.addButton(QString::fromLatin1(label), role), result});
    };
    if ((buttons & 3) == 3) {
        add("&Yes", QMessageBox::YesRole, mrYes);
        add("&No", QMessageBox::NoRole, mrNo);
        add("Cancel", QMessageBox::RejectRole, mrCancel);
    } else if (buttons & 4) {
        add("&Yes", QMessageBox::YesRole, mrYes);
        add("&No", QMessageBox::NoRole, mrNo);
    } else if (buttons & 1) {
        add("OK", QMessageBox::AcceptRole, mrOk);
        add("Cancel", QMessageBox::RejectRole, mrCancel);
    } else {
        add("OK", QMessageBox::AcceptRole, mrOk);
    }
    // Escape and the close box answer Cancel whatever the buttons are: a set without a Cancel
    // button gets an invisible one to carry that answer.
    QPushButton *escape = nullptr;
    for (const auto &m : made)
        if (m.second == mrCancel)
            escape = m.first;
    if (!escape) {
        escape = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        escape->hide();
        made.append({escape, mrCancel});
    }
    box.setEscapeButton(escape);
    QPushButton *first = made.first().first;
    box.setDefaultButton(first);

    auto centre = [&] {
        if (!owner)
            return;
        const QRect o = owner->frameGeometry();
        const QSize s = box.frameGeometry().size();
        box.move(o.left() + (o.width() - s.width()) / 2, o.top() + (o.height() - s.height()) / 2);
    };
    box.adjustSize();
    centre();
    // Shown first so that the box has its final size and the button its place on the screen.
    box.show();
    centre();
    QCursor::setPos(first->mapToGlobal(first->rect().center()));
    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    for (const auto &m : made)
        if (m.first == clicked)
            return m.second;
    return mrCancel;   // Escape or the close box
}

} // namespace

int ShowMessageDlg(QWidget *owner, const AnsiString &text, int type, int buttons)
{
    static const char *captions[] = {"Warning", "Error", "Information", "Confirm"};
    const AnsiString caption = (type >= 0 && type <= 3)
        ? AnsiString(captions[type])
        : FromQString(QApplication::applicationName());
    return showBox(owner, TrimRight(text) + "     ", caption, type, buttons);
}

int ShowCaptionBox(QWidget *owner, const AnsiString &text, const AnsiString &caption, int type,
                   int buttons)
{
    return showBox(owner, text, caption, type, buttons);
}

namespace MessageBoxSeam {

void install()
{
    seam().installed = true;
}

void uninstall()
{
    seam().installed = false;
    clear();
}

bool installed()
{
    return seam().installed;
}

void queueAnswer(int result)
{
    seam().answers.append(result);
}

QList<MessageBoxRecord> shown()
{
    return seam().records;
}

MessageBoxRecord last()
{
    return seam().records.isEmpty() ? MessageBoxRecord{} : seam().records.last();
}

void clear()
{
    seam().records.clear();
    seam().answers.clear();
}

} // namespace MessageBoxSeam

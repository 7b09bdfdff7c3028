#include "messagebox.h"

#include "delay.h"
#include "keyroute.h"
#include "windowlist.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

namespace {

struct Seam
{
    bool installed = false;
    QList<int> answers;
    QList<MessageBoxRecord> records;
    void (*check)(const MessageBoxRecord &) = nullptr;
};

Seam &seam()
{
    static Seam s;
    return s;
}

// The results of the set's buttons, in the order they are shown.
QList<int> buttonResults(int buttons)
{
    if ((buttons & 3) == 3)
        return {mrYes, mrNo, mrCancel};
    if (buttons & 4)
        return {mrYes, mrNo};
    if (buttons & 1)
        return {mrOk, mrCancel};
    return {mrOk};
}

// The default answer: the one asked for when the set has that button, else the first button's.
int defaultButtonResult(int buttons, int wanted)
{
    const QList<int> results = buttonResults(buttons);
    return results.contains(wanted) ? wanted : results.first();
}

// Ends the box unanswered (Cancel) on Escape and on its close box, whatever its buttons.
class EscapeAsCancel : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box)
            return false;
        const bool escape = event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel);
        if (escape || event->type() == QEvent::Close) {
            box->done(QDialog::Rejected);
            return true;
        }
        return false;
    }
};

int showBox(QWidget *owner, const QString &text, const AnsiString &caption, int type, int buttons,
            int wanted)
{
    const int defaultResult = defaultButtonResult(buttons, wanted);
    if (seam().installed) {
        MessageBoxRecord r{caption, FromQString(text), text, type, buttons, defaultResult};
        r.defaultNamed = buttonResults(buttons).contains(wanted);
        r.result = seam().answers.isEmpty() ? defaultResult : seam().answers.takeFirst();
        seam().records.append(r);
        if (seam().check)
            seam().check(r);
        return r.result;
    }

    // Keys and clicks that came before the box appears go where they were aimed (a wait that
    // held them back may just have ended): the box takes only an answer given to it.
    QCoreApplication::processEvents();
    HandKeyboardBackAfterDialogs();
    QMessageBox box(owner);
    switch (type) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setWindowTitle(ToQString(caption));
    box.setText(text);
    box.setTextFormat(Qt::PlainText);

    QList<QPair<QPushButton *, int>> made;
    for (const int result : buttonResults(buttons)) {
        switch (result) {
        case mrYes:
            made.append({box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole), result});
            break;
        case mrNo:
            made.append({box.addButton(QStringLiteral("&No"), QMessageBox::NoRole), result});
            break;
        case mrOk:
            made.append({box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole), result});
            break;
        default:
            made.append({box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole), result});
            break;
        }
    }
    // Escape and the close box answer Cancel whatever the buttons are. A set without a Cancel
    // button gets no stand-in button for it (the box lays out and shows every button it holds,
    // so an information box would show a Cancel): the box is ended here instead.
    EscapeAsCancel escapeFilter;
    box.installEventFilter(&escapeFilter);
    QPushButton *defaultButton = made.first().first;
    for (const auto &m : made)
        if (m.second == defaultResult) {
            defaultButton = m.first;
            break;
        }
    box.setDefaultButton(defaultButton);

    auto centre = [&] {
        if (!owner)
            return;
        const QRect o = owner->frameGeometry();
        const QSize s = box.frameGeometry().size();
        box.move(o.left() + (o.width() - s.width()) / 2, o.top() + (o.height() - s.height()) / 2);
    };
    box.adjustSize();
    centre();
    // Shown first so that the box has its final size and its place on the screen. The mouse
    // pointer stays where the user left it: moved onto a button, a click the user meant for
    // something else would answer the box.
    // A key pressed before the box is on the screen goes where it was typed; one pressed after
    // answers the box (keyroute.h).
    TakesNoEarlierKeys(&box);
    box.show();
    centre();
    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    for (const auto &m : made)
        if (m.first == clicked)
            return m.second;
    return mrCancel;   // Escape or the close box
}

} // namespace

int ShowMessageDlg(QWidget *owner, const AnsiString &text, int type, int buttons, int defaultResult)
{
    return ShowUnicodeMessageDlg(owner, ToQString(text), type, buttons, defaultResult);
}

int AskSaveChangesOnClose(QWidget *owner, const AnsiString &question)
{
    if (ApplicationTerminated())
        return mrNo;
    return ShowMessageDlg(owner, question, mtConfirmation, mbYesNoCancel, mrYes);
}

int ShowUnicodeMessageDlg(QWidget *owner, const QString &text, int type, int buttons,
                          int defaultResult)
{
    static const char *captions[] = {"Warning", "Error", "Information", "Confirm"};
    const AnsiString caption = (type >= 0 && type <= 3)
        ? AnsiString(captions[type])
        : FromQString(QApplication::applicationName());
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].unicode() <= ' ')
        --end;
    return showBox(owner, text.left(end) + QStringLiteral("     "), caption, type, buttons,
                   defaultResult);
}

int ShowCaptionBox(QWidget *owner, const AnsiString &text, const AnsiString &caption, int type,
                   int buttons, int defaultResult)
{
    return showBox(owner, ToQString(text), caption, type, buttons, defaultResult);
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

void setCheck(void (*check)(const MessageBoxRecord &))
{
    seam().check = check;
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

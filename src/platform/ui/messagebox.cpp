#include "messagebox.h"

#include "keyroute.h"
#include "windowlist.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <memory>
#include <vector>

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

// How long after a box is first drawn a key that reaches it is still taken for one typed before
// the user could have seen it (nobody reads a box and answers it this fast).
constexpr qint64 kUnseenMs = 250;

// Keys typed for the window under a box before the box could be seen go to that window, never
// to the box. Under X the keyboard goes on sending keys to the window that had the focus until
// the box takes it, and the toolkit drops them (that window is blocked by the box); keys that
// reach the box in its first moments were typed before anyone could read it, and a Space or a
// letter would answer it. Both kinds are kept from the box's showing until a moment after it is
// first drawn (the first kind is turned into keys of the box's window as it arrives, so that
// both are kept alike and in their order) and handed on the moment the box ends, before any key
// typed after it: where they go then is the key route's call (keyroute.h).
class EarlyKeys : public QObject, public QAbstractNativeEventFilter
{
public:
    EarlyKeys(QWidget *box, QWidget *aimedAt) : m_box(box), m_aimedAt(aimedAt)
    {
        TakesNoEarlierKeys(box);
        if (aimedAt && qApp->nativeInterface<QNativeInterface::QX11Application>()) {
            m_aimedId = quint32(aimedAt->window()->internalWinId());
            qApp->installNativeEventFilter(this);
        }
        qApp->installEventFilter(this);
    }
    ~EarlyKeys() override
    {
        qApp->removeNativeEventFilter(this);
        qApp->removeEventFilter(this);
    }

    // The box has ended: what was kept goes on, once.
    void deliver()
    {
        if (m_delivered)
            return;
        m_delivered = true;
        qApp->removeNativeEventFilter(this);
        qApp->removeEventFilter(this);
        DeliverKeptKeys(m_aimedAt.data(), m_keys);
    }

    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (!watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (w->window() != m_box)
            return false;
        if (e->type() == QEvent::Hide && w == m_box) {
            deliver();
            return false;
        }
        if (e->type() == QEvent::Paint && !m_drawn.isValid())
            m_drawn.start();
        const bool turned = m_turned > 0;
        if (!early() && !turned)
            return false;
        switch (e->type()) {
        case QEvent::ShortcutOverride:
            // A button's letter would answer the box: the key comes as a key press, kept below.
            e->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (turned)
                --m_turned;
            m_keys.emplace_back(static_cast<QKeyEvent *>(e->clone()));
            return true;
        default:
            return false;
        }
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" || !early() || !m_aimedId)
            return false;
        auto *e = static_cast<xcb_generic_event_t *>(message);
        const int type = e->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(e);
        const auto boxId = xcb_window_t(m_box->internalWinId());
        if (key->event != m_aimedId || !boxId)
            return false;
        // Sent to the window under the box before the box took the keyboard: the toolkit would
        // drop it there. As a key of the box's window it is kept with the others.
        key->event = boxId;
        key->child = XCB_NONE;
        ++m_turned;
        return false;
    }

private:
    bool early() const { return !m_drawn.isValid() || m_drawn.elapsed() < kUnseenMs; }

    QWidget *m_box;
    QPointer<QWidget> m_aimedAt;
    quint32 m_aimedId = 0;
    QElapsedTimer m_drawn;
    int m_turned = 0;   // keys turned to the box's window, not yet kept
    bool m_delivered = false;
    std::vector<std::unique_ptr<QKeyEvent>> m_keys;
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
    EarlyKeys early(&box, QApplication::focusWidget());
    box.show();
    centre();
    box.exec();
    early.deliver();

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

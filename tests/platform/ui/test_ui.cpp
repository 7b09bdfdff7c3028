#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/fontstandin.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/threadicon.h"
#include "platform/ui/windowlist.h"
#include "platform/ui/xservertime.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest-spi.h>
#include <qpa/qwindowsysteminterface.h>
#include "support/memscan.h"
#include "support/xsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/questions.h"

// ---- message boxes through the seam ---------------------------------------------------------

TEST(MessageBoxSeamTest, TextsTypesButtonsAndAnswers)
{
    // The seam's own workings, questions without a named default included: unchecked here.
    MessageBoxSeam::setCheck(nullptr);
    MessageBoxSeam::clear();
    struct Case { const char *text; int type; int buttons; int queued; const char *shown; const char *caption; int result; };
    const Case cases[] = {
        {"Problem!\r\n  ", mtError, mbOK, -1, "Problem!     ", "Error", mrOk},
        {"Go on?", mtConfirmation, mbYesNo, mrNo, "Go on?     ", "Confirm", mrNo},
        {"Save?\n", mtWarning, mbYesNoCancel, -1, "Save?     ", "Warning", mrYes},
        {"Sure?", mtInformation, mbOKCancel, mrCancel, "Sure?     ", "Information", mrCancel},
        {"Line one   \nline two \t", 9, mbOK, -1, "Line one   \nline two     ", nullptr, mrOk},
    };
    for (const Case &c : cases) {
        if (c.queued >= 0)
            MessageBoxSeam::queueAnswer(c.queued);
        EXPECT_EQ(ShowMessageDlg(nullptr, c.text, c.type, c.buttons), c.result) << c.text;
        const MessageBoxRecord r = MessageBoxSeam::last();
        EXPECT_EQ(r.text, AnsiString(c.shown)) << c.text;
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.buttons, c.buttons);
        if (c.caption)
            EXPECT_EQ(r.caption, AnsiString(c.caption));
        else
            EXPECT_EQ(r.caption, FromQString(QApplication::applicationName()));
    }
    EXPECT_EQ(MessageBoxSeam::shown().size(), 5);

    // Unanswered, a box gives its default answer: the first button's unless the caller names a
    // button of the set.
    struct Default { int buttons; int wanted; int result; };
    const Default defaults[] = {
        {mbOK, mrNone, mrOk},          {mbYesNo, mrNone, mrYes},
        {mbYesNo, mrNo, mrNo},         {mbOKCancel, mrCancel, mrCancel},
        {mbYesNoCancel, mrNo, mrNo},   {mbYesNoCancel, mrCancel, mrCancel},
        {mbOKCancel, mrNo, mrOk},      // not in the set: the first button
    };
    for (const Default &d : defaults) {
        MessageBoxSeam::clear();
        EXPECT_EQ(ShowMessageDlg(nullptr, "Sure?", mtConfirmation, d.buttons, d.wanted), d.result)
            << d.buttons << " " << d.wanted;
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, d.result);
        // Named only by a button of the set.
        EXPECT_EQ(MessageBoxSeam::last().defaultNamed, d.wanted != mrNone && d.result == d.wanted)
            << d.buttons << " " << d.wanted;
        EXPECT_EQ(ShowCaptionBox(nullptr, "Sure?", "Confirm", mtConfirmation, d.buttons, d.wanted),
                  d.result);
    }

    // A caption box keeps its text exactly.
    EXPECT_EQ(ShowCaptionBox(nullptr, "The text  ", "ERROR", mtCustom, mbOK), mrOk);
    EXPECT_EQ(MessageBoxSeam::last().text, AnsiString("The text  "));
    EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("ERROR"));
    MessageBoxSeam::clear();
    MessageBoxSeam::setCheck(&CheckQuestionDefault);
}

// Every question a test brings up is checked as it is shown: one without a named default, or a
// harmful one whose default is the harmful answer, fails the test that showed it.
TEST(MessageBoxSeamTest, AQuestionMustNameItsSafeDefault)
{
    MessageBoxSeam::clear();
    EXPECT_NONFATAL_FAILURE(ShowMessageDlg(nullptr, "Go on?", mtConfirmation, mbYesNo),
                            "a question without a named default");
    EXPECT_NONFATAL_FAILURE(
        ShowMessageDlg(nullptr, "Sure?", mtConfirmation, mbOKCancel, mrNo), // not of the set
        "a question without a named default");
    for (const HarmfulQuestion &q : HarmfulQuestions()) {
        const int harmful = q.safeAnswer == mrNo ? mrYes : q.safeAnswer == mrYes ? mrNo : mrOk;
        const int buttons = q.safeAnswer == mrCancel ? mbOKCancel : mbYesNo;
        EXPECT_NONFATAL_FAILURE(
            ShowMessageDlg(nullptr, q.text, mtConfirmation, buttons, harmful), "harmful answer");
        ShowMessageDlg(nullptr, q.text, mtConfirmation, buttons, q.safeAnswer);
        EXPECT_EQ(MessageBoxSeam::last().result, q.safeAnswer) << q.text;
    }
    // Boxes that only inform have nothing to default.
    ShowMessageDlg(nullptr, "Done.", mtInformation, mbOK);
    MessageBoxSeam::clear();
}

// ---- the real box ---------------------------------------------------------------------------

namespace {

// Runs act on the real box once it is shown. The box hands on what was pending before it
// appears (the timer that runs act among it): the answer waits until the box is there.
void answerWhenShown(const std::function<void(QMessageBox *)> &act)
{
    auto answer = std::make_shared<std::function<void()>>();
    *answer = [act, answer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            QTimer::singleShot(1, *answer);
            return;
        }
        *answer = nullptr;
        act(box);
    };
    QTimer::singleShot(0, *answer);
}

// Runs act on the real box once it has been drawn.
void answerWhenSeen(const std::function<void(QMessageBox *)> &act)
{
    // A paint asked for now comes once the box is on the screen (and after any earlier one).
    class OncePainted : public QObject
    {
    public:
        OncePainted(QMessageBox *box, std::function<void(QMessageBox *)> act)
            : QObject(box), m_box(box), m_act(std::move(act))
        {
            box->installEventFilter(this);
            box->update();
        }
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && !m_done) {
                m_done = true;
                QTimer::singleShot(0, m_box, [box = m_box, act = m_act] { act(box); });
            }
            return false;
        }

    private:
        QMessageBox *m_box;
        std::function<void(QMessageBox *)> m_act;
        bool m_done = false;
    };
    answerWhenShown([act](QMessageBox *box) { new OncePainted(box, act); });
}

// Runs the real box (seam off) and lets act() answer it once it is up.
int runRealBox(QWidget *owner, int buttons, const std::function<void(QMessageBox *)> &act)
{
    MessageBoxSeam::uninstall();
    answerWhenShown(act);
    const int r = ShowMessageDlg(owner, "Real box", mtConfirmation, buttons);
    MessageBoxSeam::install();
    return r;
}

QList<QAbstractButton *> visibleButtons(QMessageBox *box)
{
    QList<QAbstractButton *> out;
    for (QAbstractButton *b : box->buttons())
        if (b->isVisible())
            out.append(b);
    return out;
}

} // namespace

// The box leaves the mouse pointer where it was: a click meant for something else must not
// land on one of its buttons.
TEST(MessageBoxReal, ButtonsResultsCentreAndPointer)
{
    QWidget owner;
    owner.setGeometry(100, 80, 600, 400);
    owner.show();

    QStringList labels;
    QPoint boxCentre, cursor;
    const QPoint before(130, 95);
    QCursor::setPos(before);
    ASSERT_EQ(QCursor::pos(), before);
    int r = runRealBox(&owner, mbYesNoCancel, [&](QMessageBox *box) {
        for (QAbstractButton *b : visibleButtons(box))
            labels << b->text();
        boxCentre = box->frameGeometry().center();
        cursor = QCursor::pos();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "&No")
                b->click();
    });
    EXPECT_EQ(r, mrNo);
    EXPECT_TRUE(labels.contains("&Yes") && labels.contains("&No") && labels.contains("Cancel"))
        << labels.join(',').toStdString();
    const QPoint ownerCentre = owner.frameGeometry().center();
    EXPECT_LE((boxCentre - ownerCentre).manhattanLength(), 2);
    EXPECT_EQ(cursor, before);

    // Escape answers Cancel, also where the box has no Cancel button.
    for (int buttons : {mbOK, mbYesNo, mbOKCancel}) {
        MessageBoxSeam::uninstall();
        answerWhenSeen([](QMessageBox *box) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &esc);
        });
        r = ShowMessageDlg(&owner, "Real box", mtConfirmation, buttons);
        MessageBoxSeam::install();
        EXPECT_EQ(r, mrCancel) << buttons;
    }
    r = runRealBox(nullptr, mbOKCancel, [](QMessageBox *box) {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "OK")
                b->click();
    });
    EXPECT_EQ(r, mrOk);
    r = runRealBox(nullptr, mbOK, [](QMessageBox *box) {
        // A box that only informs holds its OK alone: no stand-in Cancel the box could show.
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(visibleButtons(box).size(), 1);
        box->close();
    });
    EXPECT_EQ(r, mrCancel);
}

TEST(MessageBoxReal, EnterGoesToTheSafeAnswerAndThePointerStays)
{
    QWidget owner;
    owner.setGeometry(100, 80, 600, 400);
    owner.show();
    for (const int safe : {mrNo, mrCancel}) {
        MessageBoxSeam::uninstall();
        QPoint cursor;
        const QPoint before(640, 470);
        QCursor::setPos(before);
        answerWhenSeen([&](QMessageBox *box) {
            cursor = QCursor::pos();
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(box, &enter);
        });
        const int r = ShowMessageDlg(&owner, "Go on?", mtConfirmation,
                                     safe == mrNo ? mbYesNo : mbOKCancel, safe);
        MessageBoxSeam::install();
        EXPECT_EQ(r, safe);
        EXPECT_EQ(cursor, before);
    }
}

// Keys a box kept for the window under it (typed there before the box was on the screen) never
// reach that window while another modal dialog shows over it by the time the box ends (a
// passphrase dialog that opened meanwhile): they are dropped, and that dialog's field gets none
// of them either. Where nothing blocks it, the window gets them in their order, each once.
TEST(MessageBoxReal, KeptKeysReachTheirWindowInOrderUnlessAModalDialogBlocksIt)
{
    QWidget owner;
    auto *edit = new QLineEdit(&owner);
    owner.setGeometry(100, 80, 600, 400);
    owner.show();
    owner.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
    edit->setFocus();
    auto kept = [] {
        std::vector<std::unique_ptr<QKeyEvent>> keys;
        for (const auto &[key, text] : { std::pair { Qt::Key_A, "a" }, { Qt::Key_B, "b" },
                 { Qt::Key_C, "c" } }) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
            keys.push_back(HeldKeyCopy(&press));
        }
        return keys;
    };

    QDialog later(&owner);
    auto *field = new QLineEdit(&later);
    later.setModal(true);
    later.show();
    field->setFocus();
    std::vector<std::unique_ptr<QKeyEvent>> keys = kept();
    const int dropped = DroppedKeyCount();
    DeliverKeptKeys(edit, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(edit->text(), QString());
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(DroppedKeyCount(), dropped + 3);
    later.hide();

    keys = kept();
    DeliverKeptKeys(edit, keys);
    EXPECT_EQ(edit->text(), QStringLiteral("abc"));
    EXPECT_EQ(DroppedKeyCount(), dropped + 3);
}

// Every copy the key route makes of a key it holds (a key typed while a step waits for its next
// window, keys kept for the window they were typed in) has its text overwritten when it goes:
// no freed copy keeps what was typed.
TEST(KeyRoute, HeldKeyCopiesLeaveNothingTypedBehind)
{
    QWidget owner;
    owner.setGeometry(100, 80, 600, 400);
    owner.show();
    owner.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
    const vnotest::ScanSecret secret;
    {
        // A dialog of a step ends; what is typed before the next one shows waits, and reaches
        // it once it does.
        KeyboardStep step;
        QDialog first(&owner);
        first.setModal(true);
        first.show();
        first.accept();
        const int dropped = DroppedKeyCount();
        secret.sendAsOneKey(&owner);
        QDialog next(&owner);
        next.setModal(true);
        std::atomic<int> got = 0;
        class Counter : public QObject
        {
        public:
            explicit Counter(std::atomic<int> &n) : m_n(n) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::KeyPress)
                    ++m_n;
                return false;
            }
            std::atomic<int> &m_n;
        } counter(got);
        next.installEventFilter(&counter);
        next.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(got, 1);   // it was held, and reached the next window
        EXPECT_EQ(DroppedKeyCount(), dropped);
        next.accept();
    }
    {
        // Kept for the window it was typed in, and handed on.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        std::vector<std::unique_ptr<QKeyEvent>> keys;
        keys.push_back(HeldKeyCopy(&key));
        DeliverKeptKeys(&owner, keys);
    }
    QCoreApplication::processEvents();
    const QList<vnotest::ScanSecret::Hit> hits = secret.find(secret.size());
    EXPECT_TRUE(hits.isEmpty()) << qPrintable(vnotest::ScanSecret::describe(hits));
}

// A held copy let go: its destructor leaves nothing of the key in the copy's memory (the key,
// the native scan code, the native virtual key, the native modifiers, the modifiers, the time),
// read before the memory itself is freed. Each field holds a value found nowhere else in it.
TEST(KeyRoute, AReleasedHeldKeyCopyIsZeroedWhole)
{
    constexpr int key = 0x3d3d2468;
    constexpr quint32 scanCode = 0x5a5a1234, virtualKey = 0x6b6b5678, nativeMods = 0x7c7c9abc;
    const Qt::KeyboardModifiers mods = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier
        | Qt::MetaModifier | Qt::KeypadModifier;
    constexpr quint64 time = 0x1122334455667788ull;
    QKeyEvent typed(QEvent::KeyPress, key, mods, scanCode, virtualKey, nativeMods,
                    QStringLiteral("q"), true, 3);
    typed.setTimestamp(time);
    std::unique_ptr<QKeyEvent> copy = HeldKeyCopy(&typed);
    ASSERT_EQ(copy->key(), key);
    ASSERT_EQ(copy->nativeScanCode(), scanCode);
    ASSERT_EQ(copy->nativeVirtualKey(), virtualKey);
    ASSERT_EQ(copy->nativeModifiers(), nativeMods);
    ASSERT_EQ(copy->modifiers(), mods);
    ASSERT_EQ(copy->timestamp(), time);
    ASSERT_EQ(copy->text(), QStringLiteral("q"));

    auto holds = [](const QByteArray &bytes, auto value) {
        return bytes.contains(QByteArray(reinterpret_cast<const char *>(&value), sizeof value));
    };
    QKeyEvent *raw = copy.release();
    const QByteArray before(reinterpret_cast<const char *>(raw), sizeof(QKeyEvent));
    // The search finds each field while the copy lives.
    ASSERT_TRUE(holds(before, key) && holds(before, scanCode) && holds(before, virtualKey)
                && holds(before, nativeMods) && holds(before, quint32(mods.toInt()))
                && holds(before, time));
    raw->~QKeyEvent();
    const QByteArray after(reinterpret_cast<const char *>(raw), sizeof(QKeyEvent));
    ::operator delete(raw);
    EXPECT_FALSE(holds(after, key)) << "the key";
    EXPECT_FALSE(holds(after, scanCode)) << "the native scan code";
    EXPECT_FALSE(holds(after, virtualKey)) << "the native virtual key";
    EXPECT_FALSE(holds(after, nativeMods)) << "the native modifiers";
    EXPECT_FALSE(holds(after, quint32(mods.toInt()))) << "the modifiers";
    EXPECT_FALSE(holds(after, time)) << "the time";
}

// ---- the keyboard after a dialog, on a real X server --------------------------------------

namespace {

QStringList keysOf(std::initializer_list<const char *> keys, int delay = 20)
{
    QStringList out { "key", "--delay", QString::number(delay) };
    for (const char *k : keys)
        out << QString::fromLatin1(k);
    return out;
}

// A helper program of this test on the session's server, its output read line by line. When it
// goes, the keyboard rests on a window the user sees (or none of the helper's).
struct Helper
{
    Helper(const vnotest::XSession &x, const char *kind) : p(x), out(p)
    {
        p.start(QStringLiteral(VNO_DIALOGKEYS_X11), { QString::fromLatin1(kind) });
        started = p.waitForStarted(10000);
    }
    void say(const QByteArray &line)
    {
        p.write(line + '\n');
        p.waitForBytesWritten(5000);
    }
    QByteArray all() { return out.all() + p.readAllStandardError(); }
    vnotest::XProgram p;
    vnotest::LineReader out;
    bool started = false;
};

bool xdo(const vnotest::XSession &x, const QStringList &words)
{
    int rc = -1;
    x.run(QStringList { "xdotool" } + words, &rc);
    return rc == 0;
}

} // namespace

// Closed by a real Escape, and typed after at once: every key reaches the editor of the window
// under the dialog, in order, also those typed while the dialog's end was still at work (the
// helper's slow end waits until they are typed). Without a window manager X leaves the keyboard
// nowhere when a dialog's window goes. The dialog is seen drawn before anything is typed. A word
// typed once they are in follows them.
TEST(DialogKeysX11, KeysTypedRightAfterADialogClosesReachTheWindowUnderIt)
{
    for (const char *kind : { "plain", "slow", "kept", "box" }) {
        SCOPED_TRACE(kind);
        vnotest::XSession x;
        if (x.display().isEmpty())
            GTEST_SKIP() << "no X server (Xvfb) or xdotool to type with";
        Helper helper(x, kind);
        ASSERT_TRUE(helper.started);
        QByteArray line;
        ASSERT_TRUE(helper.out.until("dialog id ", line)) << helper.all().constData();
        EXPECT_TRUE(x.drawn(line.mid(10).toULongLong())) << "the dialog was never drawn";
        ASSERT_TRUE(helper.out.until("dialog up", line)) << helper.all().constData();
        if (std::strcmp(kind, "slow") == 0 || std::strcmp(kind, "kept") == 0) {
            EXPECT_TRUE(xdo(x, keysOf({ "Escape" })));
            ASSERT_TRUE(helper.out.until("dialog ending", line)) << helper.all().constData();
            EXPECT_TRUE(xdo(x, keysOf({ "a", "b", "c", "d" })));
            helper.say("typed");
        } else {
            EXPECT_TRUE(xdo(x, keysOf({ "Escape", "a", "b", "c", "d" })));
        }
        EXPECT_TRUE(helper.out.until("text: abcd", line)) << helper.all().constData();
        EXPECT_TRUE(xdo(x, { "type", "--delay", "20", "after" }));
        EXPECT_TRUE(helper.out.until("text: abcdafter", line)) << helper.all().constData();
        // Never a key out of its order or twice.
        for (const QByteArray &each : helper.all().split('\n'))
            if (each.startsWith("text: ")) {
                EXPECT_TRUE(QByteArray("abcdafter").startsWith(each.mid(6))) << helper.all().constData();
            }
    }
}

// A box that comes up while the user types on: a key pressed once the box is on the screen
// answers the box (Return, its default: once), whenever it comes after the map (at once, once
// the box is drawn, once the program's event loop has turned with the box up); the keys after
// it reach the editor in their order. A key pressed before the box was mapped reaches the
// editor it was typed in, ahead of the later ones. With and without a window manager.
TEST(DialogKeysX11, AKeyAnswersABoxOnlyWhenPressedAfterTheBoxIsOnTheScreen)
{
    for (const bool wm : { false, true }) {
        SCOPED_TRACE(wm ? "with a window manager" : "without a window manager");
        vnotest::XSession x(wm);
        if (x.display().isEmpty())
            GTEST_SKIP() << "no X server, xdotool or window manager to type with";
        Helper helper(x, "boxes");
        ASSERT_TRUE(helper.started);
        QByteArray line;
        ASSERT_TRUE(helper.out.until("ready", line)) << helper.all().constData();
        const int rounds = vnotest::KeyRounds(1);
        int good = 0;
        for (int round = 0; round < rounds; ++round)
            for (const char *after : { "before", "mapped", "drawn", "turned" }) {
                SCOPED_TRACE(std::string("a key ") + after);
                helper.say("clear");
                ASSERT_TRUE(helper.out.until("cleared", line)) << helper.all().constData();
                QByteArray want = "xyz";
                if (std::strcmp(after, "before") == 0) {
                    helper.say("boxearly");
                    ASSERT_TRUE(helper.out.until("box showing", line)) << helper.all().constData();
                    EXPECT_TRUE(xdo(x, keysOf({ "k" })));
                    helper.say("sent");
                    want = "kxyz";
                } else {
                    helper.say("box");
                }
                ASSERT_TRUE(helper.out.until("box mapped ", line)) << helper.all().constData();
                const quint64 box = line.mid(11).toULongLong();
                if (std::strcmp(after, "drawn") == 0) {
                    EXPECT_TRUE(x.drawn(box)) << "the box was never drawn";
                } else if (std::strcmp(after, "turned") == 0) {
                    helper.say("ping");
                    ASSERT_TRUE(helper.out.until("pong", line)) << helper.all().constData();
                }
                EXPECT_TRUE(xdo(x, keysOf({ "Return", "x", "y", "z" })));
                // The box answered by Return, once; every key after it in the editor.
                QList<QByteArray> results, texts;
                while (helper.out.next(line, 20000)) {
                    if (line.startsWith("box result"))
                        results << line;
                    else if (line.startsWith("text: "))
                        texts << line.mid(6);
                    if (!texts.isEmpty() && texts.last() == want && !results.isEmpty())
                        break;
                }
                // A key typed after all of them, seen in the editor: X hands the keys over in
                // their order, so a second answer or a late key of those before it has come
                // by then.
                EXPECT_TRUE(xdo(x, keysOf({ "w" })));
                const QByteArray last = want + "w";
                while (helper.out.next(line, 20000)) {
                    if (line.startsWith("box result"))
                        results << line;
                    else if (line.startsWith("text: "))
                        texts << line.mid(6);
                    if (!texts.isEmpty() && texts.last() == last)
                        break;
                }
                EXPECT_EQ(results, QList<QByteArray> { "box result 1" }) << helper.all().constData();
                ASSERT_FALSE(texts.isEmpty()) << helper.all().constData();
                EXPECT_EQ(texts.last(), last) << helper.all().constData();
                bool inOrder = true;
                for (const QByteArray &t : texts)
                    inOrder = inOrder && last.startsWith(t);
                EXPECT_TRUE(inOrder) << helper.all().constData();
                EXPECT_TRUE(x.drawn(box, 0) || results.size() == 1);
                if (results.size() == 1 && !texts.isEmpty() && texts.last() == last && inOrder)
                    ++good;
            }
        std::printf("[ keys    ] box answered by the keys after its map%s: %d of %d\n",
                    wm ? " (window manager)" : "", good, rounds * 4);
    }
}

// The information box of a menu command, opened from the keyboard (the menu's Return is still
// on its way up when the box shows): Escape, and Return, close it every time; nothing of them
// reaches the editor under it, and a letter typed once the box has gone does.
TEST(DialogKeysX11, EscapeAndReturnCloseTheBoxOfAMenuCommand)
{
    for (const bool wm : { false, true }) {
        SCOPED_TRACE(wm ? "with a window manager" : "without a window manager");
        vnotest::XSession x(wm);
        if (x.display().isEmpty())
            GTEST_SKIP() << "no X server, xdotool or window manager to type with";
        Helper helper(x, "menu");
        ASSERT_TRUE(helper.started);
        QByteArray line;
        ASSERT_TRUE(helper.out.until("ready", line)) << helper.all().constData();
        const int rounds = vnotest::KeyRounds(2);
        int closed = 0;
        QByteArray typedAfter;
        for (int round = 0; round < rounds; ++round)
            for (const char *answer : { "Escape", "Return" }) {
                SCOPED_TRACE(std::to_string(round) + " " + answer);
                EXPECT_TRUE(xdo(x, keysOf({ "alt+t" })));
                ASSERT_TRUE(helper.out.until("menu shown", line)) << helper.all().constData();
                EXPECT_TRUE(xdo(x, keysOf({ "Down", "Return" })));
                ASSERT_TRUE(helper.out.until("box mapped ", line)) << helper.all().constData();
                EXPECT_TRUE(x.drawn(line.mid(11).toULongLong())) << "the box was never drawn";
                EXPECT_TRUE(xdo(x, keysOf({ answer })));
                const bool ended = helper.out.until("box result", line, 10000);
                EXPECT_TRUE(ended) << helper.all().constData();
                if (!ended)
                    return;
                // The step has ended: a letter typed now is the editor's.
                typedAfter += char('a' + (typedAfter.size() % 26));
                EXPECT_TRUE(xdo(x, keysOf({ typedAfter.right(1).constData() })));
                const bool arrived = helper.out.until("text: " + typedAfter, line, 20000);
                EXPECT_TRUE(arrived) << helper.all().constData();
                if (arrived)
                    ++closed;
            }
        // Nothing but the letters typed after the boxes, in their order.
        for (const QByteArray &each : helper.all().split('\n'))
            if (each.startsWith("text: ")) {
                EXPECT_TRUE(typedAfter.startsWith(each.mid(6))) << helper.all().constData();
            }
        std::printf("[ keys    ] menu box closed by Escape or Return, a letter after it in the "
                    "editor%s: %d of %d\n",
                    wm ? " (window manager)" : "", closed, rounds * 2);
    }
}

namespace {

// The server's time now, as a client of its own reads it: a zero-length append to a property of
// a window of c's.
bool timeOn(xcb_connection_t *c, xcb_timestamp_t *time)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    bool got = false;
    while (!got) {
        std::unique_ptr<xcb_generic_event_t, decltype(&free)> e(xcb_wait_for_event(c), &free);
        if (!e)
            break;
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            *time = reinterpret_cast<xcb_property_notify_event_t *>(e.get())->time;
            got = true;
        }
    }
    xcb_destroy_window(c, w);
    xcb_flush(c);
    return got;
}

} // namespace

// The time the program takes the keyboard at comes from the server the toolkit speaks to, and
// from no other: with DISPLAY naming another server (the toolkit may be told its server apart
// from DISPLAY) or none, there is no time. A time read is near those another client of the
// server reads around it (the server's clock may step back a millisecond between two clients).
TEST(XServerClockX11, TimesComeOnlyFromTheServerOfTheToolkitsConnection)
{
    vnotest::XSession ours, another;
    if (ours.display().isEmpty() || another.display().isEmpty())
        GTEST_SKIP() << "no X server (Xvfb)";
    const QByteArray display = qgetenv("DISPLAY");
    const auto restore = qScopeGuard([&] {
        if (display.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
    });
    xcb_connection_t *main = xcb_connect(ours.display().toLocal8Bit().constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(main));
    const auto closeMain = qScopeGuard([&] { xcb_disconnect(main); });

    qputenv("DISPLAY", ours.display().toLocal8Bit());
    XServerClock clock(main);
    xcb_timestamp_t before = 0, read1 = 0, read2 = 0, after = 0;
    ASSERT_TRUE(timeOn(main, &before));
    EXPECT_TRUE(clock.now(&read1));
    EXPECT_TRUE(clock.now(&read2));
    ASSERT_TRUE(timeOn(main, &after));
    for (const xcb_timestamp_t read : { read1, read2 }) {
        EXPECT_LE(qint64(before) - 1000, qint64(read));
        EXPECT_LE(qint64(read), qint64(after) + 1000);
    }

    for (const QByteArray &other : { another.display().toLocal8Bit(), QByteArray(":") }) {
        SCOPED_TRACE(other.constData());
        qputenv("DISPLAY", other);
        XServerClock elsewhere(main);
        xcb_timestamp_t time = 7;
        EXPECT_FALSE(elsewhere.now(&time));
        EXPECT_EQ(time, 7u);
    }
}

// A step with no window of the program under it (as at the start): its window, which has the
// keyboard, ends by itself while the user has typed nothing since it came (after a prompt's
// Return, or no key at all). The keys typed before the step's next window shows reach that
// window, in order, and a key typed once it is there follows them. The window manager (or,
// without one, the program) gave the keyboard to the ended window later than the user's last
// key: the program must hand it on at a time no earlier than that, or the server refuses it and
// the keys go to nobody. With and without a window manager.
TEST(DialogKeysX11, KeysTypedBetweenTheWindowsOfAStepWithNothingUnderItReachTheNextOne)
{
    for (const bool wm : { false, true })
        for (const char *kind : { "alone", "prompted" }) {
            SCOPED_TRACE(std::string(kind) + (wm ? " with a window manager" : " without one"));
            vnotest::XSession x(wm);
            if (x.display().isEmpty())
                GTEST_SKIP() << "no X server, xdotool or window manager to type with";
            Helper helper(x, kind);
            ASSERT_TRUE(helper.started);
            QByteArray line;
            if (std::strcmp(kind, "prompted") == 0) {
                ASSERT_TRUE(helper.out.until("prompt up", line)) << helper.all().constData();
                EXPECT_TRUE(xdo(x, keysOf({ "p", "w", "Return" })));
            }
            ASSERT_TRUE(helper.out.until("dialog id ", line)) << helper.all().constData();
            EXPECT_TRUE(x.drawn(line.mid(10).toULongLong())) << "the dialog was never drawn";
            ASSERT_TRUE(helper.out.until("dialog up", line)) << helper.all().constData();
            helper.say("end");
            ASSERT_TRUE(helper.out.until("dialog ended", line)) << helper.all().constData();
            // The step waits for its next window: nothing of the program shows.
            EXPECT_TRUE(xdo(x, keysOf({ "a", "b", "c" })));
            helper.say("next");
            EXPECT_TRUE(helper.out.until("next: abc", line)) << helper.all().constData();
            EXPECT_TRUE(xdo(x, keysOf({ "d" })));
            EXPECT_TRUE(helper.out.until("next: abcd", line)) << helper.all().constData();
            for (const QByteArray &each : helper.all().split('\n'))
                if (each.startsWith("next: ")) {
                    EXPECT_TRUE(QByteArray("abcd").startsWith(each.mid(6))) << helper.all().constData();
                }
        }
}

// A dialog that ends by itself, and a window that opens by itself, while the user types in
// another program: that program keeps every key, and ours never takes the keyboard; a word typed
// once the round has ended is that program's too.
TEST(DialogKeysX11, AnotherProgramKeepsTheKeyboard)
{
    const QByteArray text = "hunter2hunter2hunter2hunter2xyz";
    QStringList keys { "key", "--delay", "12" };
    for (const char c : text)
        keys << QString(QChar(c));
    for (const bool wm : { false, true }) {
        SCOPED_TRACE(wm ? "with a window manager" : "without a window manager");
        vnotest::XSession x(wm);
        if (x.display().isEmpty())
            GTEST_SKIP() << "no X server, xdotool or window manager to type with";

        auto xdo = [&](const QStringList &words) {
            int rc = -1;
            const QByteArray out = x.run(QStringList { "xdotool" } + words, &rc);
            EXPECT_EQ(rc, 0) << words.join(' ').toStdString();
            return out.trimmed();
        };
        vnotest::XProgram other(x), ours(x);
        other.start(QStringLiteral(VNO_DIALOGKEYS_X11), { QStringLiteral("other") });
        ours.start(QStringLiteral(VNO_DIALOGKEYS_X11), { QStringLiteral("steal") });
        ASSERT_TRUE(other.waitForStarted(10000) && ours.waitForStarted(10000));
        vnotest::LineReader fromOther(other), fromOurs(ours);
        QByteArray line;
        ASSERT_TRUE(fromOther.until("other id ", line)) << fromOther.all().constData();
        const QString otherId = QString::fromLatin1(line.mid(9));
        const int rounds = vnotest::KeyRounds(3);
        int kept = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            ours.write("go\n");
            ASSERT_TRUE(fromOurs.until("dialog id ", line)) << fromOurs.all().constData();
            const quint64 dialogId = line.mid(10).toULongLong();
            // As the user moves: through the window manager when there is one.
            const QString move = wm ? "windowactivate" : "windowfocus";
            xdo({ move, "--sync", QString::fromLatin1(line.mid(10)) });
            ASSERT_TRUE(fromOurs.until("dialog up", line)) << fromOurs.all().constData();
            EXPECT_TRUE(x.drawn(dialogId)) << "the dialog was never drawn";
            // The user goes to the other program and types; meanwhile the dialog ends by itself
            // and the program opens a window of its own.
            xdo({ move, "--sync", otherId });
            QProcess typist;
            typist.setProcessEnvironment(x.environment());
            typist.start("xdotool", keys);
            ASSERT_TRUE(typist.waitForStarted(10000));
            ours.write("end\n");
            EXPECT_TRUE(typist.waitForFinished(30000));
            QList<QByteArray> taken;
            bool done = false;
            bool progressDrawn = false;
            while (!done && fromOurs.next(line, 20000)) {
                if (line == "active")
                    taken << line;
                if (line.startsWith("progress id ")) {
                    // The window that opened by itself is drawn all the same.
                    progressDrawn = x.drawn(line.mid(12).toULongLong());
                    ours.write("seen\n");
                }
                done = line == "round done";
            }
            EXPECT_TRUE(progressDrawn) << "the window that opened by itself was never drawn";
            EXPECT_TRUE(done) << fromOurs.all().constData();
            EXPECT_TRUE(taken.isEmpty()) << "the program took the keyboard";
            const bool whole = fromOther.until("other: " + text, line, 5000);
            EXPECT_TRUE(whole) << fromOther.all().constData();
            EXPECT_EQ(xdo({ "getwindowfocus" }), otherId.toLatin1());
            // The round has ended: the user types on, and the other program gets it.
            xdo({ "type", "--delay", "20", "after" });
            const bool after = fromOther.until("other: " + text + "after", line, 20000);
            EXPECT_TRUE(after) << fromOther.all().constData();
            ours.stepsEnded();
            if (whole && after && taken.isEmpty())
                ++kept;
            other.write("clear\n");
        }
        std::printf("[ keys    ] another program kept every key%s: %d of %d rounds\n",
                    wm ? " (window manager)" : "", kept, rounds);
        EXPECT_EQ(kept, rounds);
        ours.end(10000);
        other.end(10000);
    }
}

// A sending session started from the editor (its window and its boxes open by themselves):
// the user goes to another program and types 200 characters while the session's window and its
// boxes come and go. The other program gets all 200 and keeps the keyboard; no window of ours
// takes it. A click in the session's window then gives it the keyboard. With and without a
// window manager.
TEST(DialogKeysX11, ABackgroundSendNeverTakesTheKeyboard)
{
    QByteArray text;
    for (int i = 0; i < 200; ++i)
        text += char('a' + (i * 7) % 26);
    for (const bool wm : { false, true }) {
        SCOPED_TRACE(wm ? "with a window manager" : "without a window manager");
        vnotest::XSession x(wm);
        if (x.display().isEmpty())
            GTEST_SKIP() << "no X server, xdotool or window manager to type with";
        auto xdo = [&](const QStringList &words) {
            int rc = -1;
            const QByteArray out = x.run(QStringList { "xdotool" } + words, &rc);
            EXPECT_EQ(rc, 0) << words.join(' ').toStdString();
            return out.trimmed();
        };
        const QString move = wm ? "windowactivate" : "windowfocus";
        Helper other(x, "other"), ours(x, "send");
        ASSERT_TRUE(other.started && ours.started);
        QByteArray line;
        ASSERT_TRUE(other.out.until("other id ", line)) << other.all().constData();
        const QString otherId = QString::fromLatin1(line.mid(9));
        ASSERT_TRUE(ours.out.until("editor id ", line)) << ours.all().constData();
        const QString editorId = QString::fromLatin1(line.mid(10));
        // The user works in the editor and starts the send there.
        xdo({ move, "--sync", editorId });
        ASSERT_TRUE(ours.out.until("focus editor", line)) << ours.all().constData();
        ours.say("go");
        ASSERT_TRUE(ours.out.until("progress id ", line)) << ours.all().constData();
        const QString progressId = QString::fromLatin1(line.mid(12));
        EXPECT_TRUE(x.drawn(progressId.toULongLong())) << "the session's window was never drawn";
        ASSERT_TRUE(ours.out.until("box", line)) << ours.all().constData();
        // The user goes to the other program and types there while the boxes come and go.
        xdo({ move, "--sync", otherId });
        QStringList keys { "type", "--delay", "12", QString::fromLatin1(text) };
        xdo(keys);
        const bool whole = other.out.until("other: " + text, line, 20000);
        EXPECT_TRUE(whole) << other.all().constData();
        EXPECT_EQ(xdo({ "getwindowfocus" }), otherId.toLatin1());
        ours.say("stop");
        ASSERT_TRUE(ours.out.until("boxes stopped", line)) << ours.all().constData();
        // Nothing of ours took the keyboard since the user went away.
        QByteArray since = ours.all();
        since = since.mid(since.indexOf("progress id "));
        EXPECT_FALSE(since.contains("focus ")) << since.constData();
        EXPECT_EQ(xdo({ "getwindowfocus" }), otherId.toLatin1());
        QByteArray got;
        for (const QByteArray &l : other.all().split('\n'))
            if (l.startsWith("other: "))
                got = l.mid(7);
        std::printf("[ keys    ] background send%s: the other program got %d of %d characters\n",
                    wm ? " (window manager)" : "", int(got.size()), int(text.size()));
        // A click in the session's window gives it the keyboard.
        xdo({ "mousemove", "--window", progressId, "30", "30", "click", "1" });
        EXPECT_TRUE(ours.out.until("focus progress", line)) << ours.all().constData();
        QDeadlineTimer deadline(20000);
        while (xdo({ "getwindowfocus" }) != progressId.toLatin1() && !deadline.hasExpired())
            QThread::msleep(20);
        EXPECT_EQ(xdo({ "getwindowfocus" }), progressId.toLatin1());
        ours.say("seen");
        EXPECT_TRUE(ours.out.until("progress done", line)) << ours.all().constData();
        x.expectFocusOnASeenWindow(quint32(ours.p.processId()));
    }
}

// ---- the X harness's own rules -------------------------------------------------------------

// A key held down longer than a server's repeat delay (as a typist held up on a busy machine
// holds it) is pressed once: the harness's server repeats no key by itself.
TEST(XHarnessX11, AKeyHeldDownIsPressedOnce)
{
    vnotest::XSession x;
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server (Xvfb) or xdotool to type with";
    vnotest::OtherClient other(x.display());
    ASSERT_TRUE(other.ok());
    QDeadlineTimer deadline(20000);
    while (!other.focused() && !deadline.hasExpired()) {
        xdo(x, { "windowfocus", "--sync", QString::number(other.window()) });
        QThread::msleep(20);
    }
    ASSERT_TRUE(other.focused());
    EXPECT_TRUE(xdo(x, { "keydown", "a", "sleep", "1.5", "keyup", "a" }));
    EXPECT_EQ(other.keys(), 1);
}

// A program whose keyboard rests on a window nobody sees (1x1, off the screen) once its steps
// have ended fails the test; once that window has gone, it passes.
TEST(XHarnessX11, AKeyboardLeftOnAnUnseenWindowFailsTheTest)
{
    vnotest::XSession x;
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server (Xvfb) or xdotool to type with";
    // The program: any process of the test's on the server; the window says it is its own.
    vnotest::XProgram program(x);
    program.start(QStringLiteral("sleep"), { QStringLiteral("600") });
    ASSERT_TRUE(program.waitForStarted(10000));
    xcb_connection_t *c = xcb_connect(x.display().toLatin1().constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t unseen = xcb_generate_id(c);
    const uint32_t values[] = { 1 };
    xcb_create_window(c, XCB_COPY_FROM_PARENT, unseen, screen->root, -20, -20, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    const quint32 pid = quint32(program.processId());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, unseen, vnotest::XAtom(c, "_NET_WM_PID"),
        XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, unseen);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, unseen, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_NONFATAL_FAILURE(program.stepsEnded(), "rests where nobody sees it");
    xcb_destroy_window(c, unseen);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    program.end();
}

// ---- window messages ----------------------------------------------------------------------

namespace {

class Receiver : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() >= QEvent::User) {
            auto *m = static_cast<TWinMessageEvent *>(e);
            got.append({m->Msg(), int(m->WParam), int(m->LParam)});
            texts.append(m->Text);
            senders.append(m->Sender.data());
            m->Result = 42;
            return true;
        }
        return QObject::event(e);
    }
    struct Got { int msg, w, l; bool operator==(const Got &) const = default; };
    QList<Got> got;
    QList<AnsiString> texts;
    QList<QObject *> senders;
};

} // namespace

TEST(WinMessages, NumbersPostSendAndRegister)
{
    EXPECT_EQ(WM_STATUSTEXT, 1125);
    EXPECT_EQ(WM_STATUSITEM, 1126);
    EXPECT_EQ(WM_REFRESHFORMS, 1127);
    EXPECT_EQ(WM_SENDNEXT, 1128);
    EXPECT_EQ(WM_TAKEBACKPROBLEM, 1129);
    EXPECT_EQ(WM_TAKEBACKMAIL, 1130);
    EXPECT_EQ(WM_DEFAULTKEYCHANGED, 1131);
    EXPECT_EQ(WM_MESSAGEDELETED, 1132);

    const int vno = WMVNOMessage();
    EXPECT_EQ(RegisterWindowMessage("wmvnomessage"), vno);
    EXPECT_NE(RegisterWindowMessage("OTHERMESSAGE"), vno);
    EXPECT_GT(vno, WM_MESSAGEDELETED);

    Receiver r, asker;
    EXPECT_EQ(SendWinMessage(&r, WM_STATUSTEXT, 0, 0, "Connecting..."), 42);
    EXPECT_TRUE(PostWinMessage(&r, vno, 1));
    EXPECT_TRUE(PostWinMessage(&r, WM_REFRESHFORMS, 0, 0, {}, &asker));
    EXPECT_EQ(r.got.size(), 1);   // posting is asynchronous
    QCoreApplication::sendPostedEvents(&r);
    ASSERT_EQ(r.got.size(), 3);
    EXPECT_EQ(r.got[0], (Receiver::Got{WM_STATUSTEXT, 0, 0}));
    EXPECT_EQ(r.texts[0], AnsiString("Connecting..."));
    EXPECT_EQ(r.got[1], (Receiver::Got{vno, 1, 0}));
    EXPECT_EQ(r.senders[2], &asker);
    EXPECT_FALSE(PostWinMessage(nullptr, WM_SENDNEXT));
    EXPECT_EQ(SendWinMessage(nullptr, WM_SENDNEXT), 0);
}

// ---- Delay ----------------------------------------------------------------------------------

TEST(DelayTest, ProcessesEventsAndBoundsReentrancy)
{
    Receiver r;
    PostWinMessage(&r, WM_SENDNEXT);
    Delay(0);   // one round at least
    EXPECT_EQ(r.got.size(), 1);

    // Waits inside waits, deeper than the guard allows, still all return. The chains of timers
    // stop when the test ends (they would run on in later tests' loops, on this test's stack).
    const auto alive = std::make_shared<bool>(true);
    int maxDepth = 0;
    std::function<void(int)> nest = [&, alive](int level) {
        if (!*alive)
            return;
        maxDepth = qMax(maxDepth, DelayDepth());
        if (level < 20)
            QTimer::singleShot(0, [&, level] { nest(level + 1); });
    };
    nest(0);
    Delay(30);
    EXPECT_EQ(DelayDepth(), 0);
    EXPECT_LE(maxDepth, 1);

    int depthSeen = 0;
    std::function<void()> reenter = [&, alive] {
        if (!*alive)
            return;
        depthSeen = qMax(depthSeen, DelayDepth());
        if (depthSeen < 30)
            QTimer::singleShot(0, reenter), Delay(5);
    };
    QTimer::singleShot(0, reenter);
    Delay(40);
    EXPECT_EQ(DelayDepth(), 0);
    EXPECT_LE(depthSeen, 8);   // beyond the guard a wait returns at once
    *alive = false;
}

namespace {

// A window that notes the text of the keys it is given.
class KeyCatcher : public QWidget
{
public:
    KeyCatcher()
    {
        setFocusPolicy(Qt::StrongFocus);
        resize(100, 100);
        show();
        QApplication::setActiveWindow(this);
        setFocus();
        QCoreApplication::processEvents();
    }
    QString typed;
    std::function<void()> onKey;

    // A key pressed as the window system delivers it: into the queue of its events, which a
    // wait holding user input leaves alone.
    void press(Qt::Key key, const QString &text)
    {
        QWindow *window = windowHandle();
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window, QEvent::KeyPress, key, Qt::NoModifier, text);
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window, QEvent::KeyRelease, key, Qt::NoModifier, text);
    }

    // Runs the event loop until a key is caught; false when none came before the loop had
    // slept for 10 s (a key handed on only by some later event).
    bool caughtOnceBackInTheLoop()
    {
        QEventLoop loop;
        bool late = false;
        onKey = [&] { loop.quit(); };
        QTimer::singleShot(10000, &loop, [&] {
            late = true;
            loop.quit();
        });
        if (typed.isEmpty())
            loop.exec();
        onKey = nullptr;
        return !late && !typed.isEmpty();
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        typed += event->text();
        if (onKey)
            onKey();
    }
};

} // namespace

// The waits that sleep in the loop hold user input back: a key pressed while one runs reaches
// its window only once the caller is back in its loop, and then without waiting for some later
// event. Meanwhile a window shown is painted (one never shown is not waited for) and
// timers run while a worker works; the wait ends once the work is done, or once the program
// is ending.
TEST(DelayTest, IdleWaitsRunTheLoopUntilDoneOrTheEnd)
{
    {
        KeyCatcher shown;
        shown.update();
        shown.press(Qt::Key_B, QStringLiteral("b"));
        EXPECT_TRUE(WaitForPaint(&shown, 5000));
        EXPECT_EQ(shown.typed, QString()) << "a key went through the wait for a paint";
        EXPECT_TRUE(shown.caughtOnceBackInTheLoop());
        EXPECT_EQ(shown.typed, QStringLiteral("b"));
    }
    QWidget never;
    EXPECT_FALSE(WaitForPaint(&never, 5000));

    // A key pressed while timers run during the wait, and several turns of the loop after it:
    // the worker's work ends only then.
    KeyCatcher catcher;
    std::atomic<bool> done { false };
    std::atomic<int> ticks { 0 };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 2)
            catcher.press(Qt::Key_C, QStringLiteral("c"));
    });
    timer.start(1);
    std::thread worker([&] {
        while (ticks.load() < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = true;
    });
    WaitHoldingInputIdly([&] { return done.load(); });
    worker.join();
    timer.stop();
    EXPECT_TRUE(done);
    EXPECT_GE(ticks.load(), 10);
    EXPECT_EQ(catcher.typed, QString()) << "a key went through the wait on a worker";
    EXPECT_TRUE(catcher.caughtOnceBackInTheLoop());
    EXPECT_EQ(catcher.typed, QStringLiteral("c"));

    QTimer::singleShot(20, [] { SetApplicationTerminated(true); });
    WaitHoldingInputIdly([] { return false; });
    EXPECT_TRUE(ApplicationTerminated());
    SetApplicationTerminated(false);
    EXPECT_EQ(DelayDepth(), 0);
}

namespace {

// A dialog whose Escape does nothing by itself (it would ask first, or it is busy).
class StubbornDialog : public QDialog {
public:
    void reject() override { ++rejects; }
    int rejects = 0;
};

} // namespace

// Every open modal dialog ends as cancelled, the topmost first, even one whose Escape refuses;
// the real message box answers Cancel.
TEST(ModalDialogs, CancelEndsEveryOneAsCancelled)
{
    EXPECT_EQ(CancelModalDialogs(), 0);
    MessageBoxSeam::uninstall(); // a real box
    StubbornDialog outer;
    int boxResult = -1, ended = -1;
    QTimer::singleShot(0, [&] {
        // Once the box is up over the dialog (a timer of a fixed length could end the dialog
        // alone while the box is still coming up, under load).
        answerWhenShown([&](QMessageBox *) { ended = CancelModalDialogs(); });
        boxResult = ShowMessageDlg(nullptr, "Still there?", mtConfirmation, mbYesNo);
    });
    EXPECT_EQ(outer.exec(), QDialog::Rejected);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(boxResult, mrCancel);
    EXPECT_EQ(outer.rejects, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    MessageBoxSeam::install();
}

// Once the program was asked to end, a dialog that opens afterwards ends at once as cancelled,
// even one whose Escape refuses; turned off, dialogs stay open again.
TEST(ModalDialogs, OnesOpenedWhileCancellingEndAtOnce)
{
    CancelDialogsAsTheyOpen(true);
    EXPECT_TRUE(CancellingDialogsAsTheyOpen());
    {
        StubbornDialog stubborn;
        EXPECT_EQ(stubborn.exec(), QDialog::Rejected);
        EXPECT_EQ(stubborn.rejects, 1);
    }
    MessageBoxSeam::uninstall(); // a real box
    EXPECT_EQ(ShowMessageDlg(nullptr, "Go on?", mtConfirmation, mbYesNo, mrNo), mrCancel);
    // A dialog opened from inside a cancelled one's end ends as well.
    int inner = -1;
    StubbornDialog outer;
    QTimer::singleShot(0, [&] { inner = ShowMessageDlg(nullptr, "And this?", mtConfirmation, mbOKCancel); });
    EXPECT_EQ(outer.exec(), QDialog::Rejected);
    EXPECT_EQ(inner, mrCancel);
    MessageBoxSeam::install();

    CancelDialogsAsTheyOpen(false);
    EXPECT_FALSE(CancellingDialogsAsTheyOpen());
    QDialog plain;
    bool stillOpen = false;
    QTimer::singleShot(50, [&] {
        stillOpen = plain.isVisible();
        plain.accept();
    });
    EXPECT_EQ(plain.exec(), QDialog::Accepted);
    EXPECT_TRUE(stillOpen);
}

// ---- an icon read on a thread ---------------------------------------

TEST(ThreadIcon, SizesAndPicturesComeFromTheFileReadOnAThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage image(64, 32, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30));
    const QString file = dir.filePath(QStringLiteral("icon.png"));
    ASSERT_TRUE(image.save(file));

    const QIcon icon = IconShowingImage(ReadImageOnThread(file));
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes(), QList<QSize> { QSize(64, 32) });
    // Smaller when asked for less, keeping its shape; never larger than the file.
    EXPECT_EQ(icon.actualSize(QSize(16, 16)), QSize(16, 8));
    EXPECT_EQ(icon.actualSize(QSize(256, 256)), QSize(64, 32));
    const QPixmap whole = icon.pixmap(QSize(64, 32));
    ASSERT_EQ(whole.size(), QSize(64, 32));
    EXPECT_EQ(whole.toImage().pixelColor(10, 10), QColor(200, 30, 30));
    EXPECT_EQ(icon.pixmap(QSize(32, 32)).size(), QSize(32, 16));
    // A copy shares the read.
    const QIcon copy = icon;
    EXPECT_EQ(copy.availableSizes(), icon.availableSizes());
    QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        icon.paint(&p, QRect(0, 0, 64, 64));
    }
    EXPECT_EQ(canvas.pixelColor(32, 32).red(), 200);
    EXPECT_EQ(canvas.pixelColor(32, 5).alpha(), 0); // centred: the band is 32 high

    // A file that cannot be read gives a null icon, not a crash.
    const QIcon missing
        = IconShowingImage(ReadImageOnThread(dir.filePath(QStringLiteral("none.png"))));
    EXPECT_TRUE(missing.isNull());
    EXPECT_TRUE(missing.availableSizes().isEmpty());
    EXPECT_TRUE(missing.pixmap(QSize(16, 16)).isNull());
}

TEST(FontStandIn, DeclaredFixedPitchAgreesWithTheFontTheToolkitDraws)
{
    // Families the desktop lacks and ones it has, fixed and proportional: a pitch fontconfig
    // declares fixed is the pitch of the font the toolkit would really draw.
    for (const char *family : { "Courier New", "Tahoma", "Microsoft Sans Serif", "monospace",
             "sans-serif", "DejaVu Sans Mono", "No Such Family Here" }) {
        if (StandInDeclaredFixedPitch(QString::fromLatin1(family))) {
            EXPECT_TRUE(QFontInfo(QFont(QString::fromLatin1(family))).fixedPitch()) << family;
        }
    }
    EXPECT_TRUE(StandInDeclaredFixedPitch(QStringLiteral("monospace")));
    EXPECT_FALSE(StandInDeclaredFixedPitch(QStringLiteral("sans-serif")));
}

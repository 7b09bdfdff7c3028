#include "mainwins.h"

#include "shell/eraser.h"
#include "shell/global.h"
#include "shell/help.h"
#include "message/clipboard.h"
#include "message/nymstuff.h"
#include "pgp/gpg.h"
#include "pgp/pgpcache.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "store/dbs.h"
#include "store/dbsecmodedlgs.h"
#include "store/vndbs.h"
#include "transport/setupdlgs2.h"
#include "shell/settings.h"
#include "shell/utility.h"
#include "shell/welcomedlgs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcShell, "vno.shell", QtWarningMsg)

namespace {

bool fileExists(const AnsiString &name)
{
    return QFileInfo(ToPath(name)).isFile();
}

AnsiString recordPath(const char *a, const char *b)
{
    return AnsiString(a) + DB_SEPARATOR + b;
}

// The values of a section of the defaults file: the text after each line's first "=" (a line
// without one stays whole), in file order.
StringList defaultsValues(const AnsiString &section)
{
    StringList lines;
    IniFile(GetDefaultsFileName()).ReadSectionValues(section, lines);
    StringList values;
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString &line = lines[i];
        const int eq = line.indexOf('=');
        values.Add(eq < 0 ? line : line.mid(eq + 1));
    }
    return values;
}

void bringForward(QWidget *window)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

// While a Secure Mode database is opened at start-up: the keys typed once the prompt has taken
// the passphrase (still aimed at the prompt, which may have closed meanwhile, or at the decrypting
// window) go to the first compose window (the user sees the program come up and types at once).
// So do those typed after the decrypting window went, until they are handed on: those the
// program's own window held while the open ended, and those the compose window gets before the
// earlier ones reached it (each key in its order). Those typed after a passphrase that failed (a
// wrong one) never go anywhere: they may be the passphrase typed again.
class DecryptWindowKeys : public QObject
{
public:
    DecryptWindowKeys() { qApp->installEventFilter(this); }
    ~DecryptWindowKeys() override
    {
        KeysOfBlockedWindowsTo(nullptr);
        qApp->removeEventFilter(this);
    }

    // The prompt took a passphrase: what was kept after an earlier one goes.
    void passphraseTaken(QWidget *prompt)
    {
        m_prompt = prompt;
        m_held.clear();
    }

    // The window the keys are for, once it is open.
    void composeWindow(QWidget *window) { m_compose = window; }

    // The last passphrase taken opened the file and the decrypting window has gone, so target
    // is no longer blocked by it: the keys typed since go there, in their order, ahead of any
    // typed from now on.
    void deliver(QWidget *target)
    {
        if (target)
            for (std::unique_ptr<QKeyEvent> &key : m_held)
                QCoreApplication::postEvent(target, key.release());
        m_held.clear();
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show && object->isWidgetType()) {
            auto *window = static_cast<QWidget *>(object);
            // From the decrypting window on, until a box or the prompt says it failed. What is
            // typed while it shows is for it, whichever window of the program has the keyboard.
            if (window->isWindow() && window->objectName() == QLatin1String("PGPactDlg")) {
                m_afterDecrypt = true;
                KeysOfBlockedWindowsTo(window);
            } else if (window->isWindow() && window->isModal()) {
                m_afterDecrypt = false;
            }
            return false;
        }
        if (type == QEvent::Hide && object->isWidgetType()
            && object->objectName() == QLatin1String("PGPactDlg"))
            KeysOfBlockedWindowsTo(nullptr);
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
            return false;
        bool hold = false;
        if (object->isWidgetType()) {
            QWidget *window = static_cast<QWidget *>(object)->window();
            hold = window->objectName() == QLatin1String("PGPactDlg")
                || (m_prompt && window == m_prompt)
                || (m_afterDecrypt && m_compose && window == m_compose);
        } else if (object->isWindowType() && !object->inherits("QWidgetWindow")) {
            // The program's own window that holds the keyboard between the windows of the open.
            hold = m_afterDecrypt;
        }
        if (!hold)
            return false;
        if (type == QEvent::ShortcutOverride) {
            // Nothing answers it now: the key comes as a key press.
            event->accept();
            return true;
        }
        m_held.push_back(HeldKeyCopy(static_cast<QKeyEvent *>(event)));
        return true;
    }

private:
    QPointer<QWidget> m_prompt;
    QPointer<QWidget> m_compose;
    bool m_afterDecrypt = false;
    std::vector<std::unique_ptr<QKeyEvent>> m_held;
};

} // namespace

// ---- start-up -----------------------------------------------------------------------------------

TVNOMainWin::TVNOMainWin(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("VNOMainWin"));
    setWindowTitle(QStringLiteral("VNO Hidden Main Window"));
    setAttribute(Qt::WA_DontShowOnScreen);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->geometry();
        move(r.width() / 2 - width() / 2, r.height() / 2 - height() / 2);
    }
    SetMainForm(this);

    Timer1 = new QTimer(this);
    Timer1->setInterval(10);
    connect(Timer1, &QTimer::timeout, this, &TVNOMainWin::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setInterval(100);
    connect(Timer2, &QTimer::timeout, this, &TVNOMainWin::Timer2Timer);

    startup();
}

void TVNOMainWin::startup()
{
    // The home directory becomes the current directory; directories and environment. Without
    // a data directory there is nowhere to keep anything: the failure is reported there and
    // start-up ends, so nothing lands beside the program.
    QDir::setCurrent(ToPath(AppDir()));
    if (!InitDataDirectories()) {
        startupFailure();
        return;
    }

    // A second instance never opens the database: the data directory is locked for this one.
    AnsiString error;
    if (!m_dataDirLock.lock(GetDataDir(), &error)) {
        qCWarning(lcShell, "data directory lock refused: %s", error.constData());
        ShowMessageDlg(nullptr,
                       "Sorry, I'm already running with this data directory, but I can't reach the "
                       "running copy of me.\nI won't open my database while it runs.",
                       mtError, mbOK);
        startupFailure();
        return;
    }

    // gpg's translation file, installed with the program.
    if (!fileExists(ResourceDir() + "gnupg.nls/user@example.com")) {
        ShowMessageDlg(nullptr,
                       "Problem! The file: 'gnupg.nls/user@example.com'   \nis missing from the VNO "
                       "home directory. The file is required.   \nReinstalling the program should "
                       "solve the problem.",
                       mtError, mbOK);
        startupFailure();
        return;
    }

    const bool openWindow = !NoWindowRequested(QCoreApplication::arguments());

    // An old database file named after the program takes the new name.
    if (!fileExists(GetDatabaseFileName()) && fileExists(GetOldDatabaseFileName())) {
        if (std::rename(GetOldDatabaseFileName().constData(), GetDatabaseFileName().constData()) != 0) {
            ShowMessageDlg(nullptr,
                           "I failed to rename vno.db to vn.db. The error reported was:  \n"
                               + GetLastErrorText()
                               + "\nThis is a problem! I'll have to close the program. Please look  "
                                 "\nin your VNO data directory and see if you can rename vno.db to  "
                                 "\nvn.db, and then restart VNO.",
                           mtError, mbOK);
            startupFailure();
            return;
        }
    }

    if (!fileExists(GetDefaultsFileName())) {
        ShowMessageDlg(nullptr,
                       "Missing! The file '" + FromPath(QFileInfo(ToPath(GetDefaultsFileName())).fileName())
                           + "' is missing   \nfrom my home directory. Reinstalling the program should "
                             "fix the   \nproblem.",
                       mtError, mbOK);
        startupFailure();
        return;
    }

    // An interrupted replacement that left only the temporary copy is not a first run: the
    // database is offered for recovery when it is opened.
    firstRun = !fileExists(GetIniFileName()) && !fileExists(GetDatabaseFileName())
               && !fileExists(GetTempDatabaseFileName());

    // A later start over a plain database shows its first compose window before the file is
    // read: beside other busy programs the process's threads share its time, and the read
    // (fresh memory for the whole image) held that window back by as long as it took. The
    // window's new message waits for the open. Otherwise the read goes on now, beside the rest.
    const bool windowFirst = openWindow && !firstRun && OpenComposeWindowBeforeDatabase
        && ComposeDatabaseOpened && DatabaseReadAheadHeld(GetDatabaseFileName());
    if (!windowFirst)
        ReleaseDatabaseReadAhead();

    // A signal to end (a logout) cancels the dialog that is open; whatever that dialog's
    // caller makes of it, the start-up goes no further. Only a request made during this
    // start-up counts (an earlier main form of this process may have ended before it).
    const bool endedBefore = ApplicationTerminated();
    auto endRequested = [endedBefore] { return ApplicationTerminated() && !endedBefore; };
    if ((firstRun && !ShowWelcomeDlg()) || endRequested()) {
        startupFailure();
        return;
    }
    if (!LoadMixLib() || endRequested()) {
        startupFailure();
        return;
    }
    if (!LoadEraser() || endRequested()) {
        startupFailure();
        return;
    }

    QPointer<QWidget> firstWindow;
    if (windowFirst) {
        firstWindow = OpenComposeWindowBeforeDatabase(this, false);
        // Keys typed meanwhile wait for the window's editor, as they would have waited for it.
        WaitForPaint(firstWindow, 1000);
        // The file is read now; the window goes on being drawn meanwhile.
        ReleaseDatabaseReadAhead();
        WaitHoldingInputIdly([] { return DatabaseReadAheadDone(); });
    }
    // A Secure Mode file is read once the passphrase is given, in a small window of its own
    // that blinks: the first compose window opens, and is drawn, as the prompt takes the
    // passphrase, so that a window of the program is on screen from the prompt on; what the user
    // types into the decrypting window goes into it once the file is read (and nowhere when it
    // could not be).
    std::unique_ptr<DecryptWindowKeys> decryptKeys;
    if (openWindow && !firstRun && !windowFirst && OpenComposeWindowBeforeDatabase
        && ComposeDatabaseOpened) {
        decryptKeys = std::make_unique<DecryptWindowKeys>();
        WhileOpenPromptCloses = [this, &firstWindow, keys = decryptKeys.get()](QWidget *prompt) {
            keys->passphraseTaken(prompt);
            if (firstWindow)
                return;
            firstWindow = OpenComposeWindowBeforeDatabase(this, true);
            keys->composeWindow(firstWindow);
            WaitForPaint(firstWindow, 1000);
        };
    }
    // A logout during that wait leaves the file unopened.
    VNDB = endRequested() ? nullptr : OpenDatabase(GetDatabaseFileName());
    WhileOpenPromptCloses = nullptr;
    if (decryptKeys && VNDB)
        decryptKeys->deliver(firstWindow);
    decryptKeys.reset();
    if (!VNDB || endRequested()) {
        // Failed first: the window's close then finds the program ending, with nothing to keep.
        startupFailure();
        if (firstWindow)
            firstWindow->close();
        return;
    }
    SetSettingGroupSource([](const AnsiString &group) {
        StringList items;
        if (VNDB)
            GetSettingGroup(VNDB, group, items);
        return items;
    });
    // Leftovers of an earlier session go before any write of this one can take their names.
    EraseLeftovers(VNDB);
    // Every change of the user's database reaches the disk within a moment.
    VNDB->SetWriteBehind(true);

    if (firstRun) {
        if (!RunSetupWizard(nullptr) || endRequested()) {
            startupFailure();
            return;
        }
        ImportDefaults();
    } else {
        RefreshDefaultsUrls();
    }

    // Obsolete; a plain deletion.
    const AnsiString oldDefaults = AppDir() + "vnodefs.ini";
    if (fileExists(oldDefaults))
        QFile::remove(ToPath(oldDefaults));

    InitHtmlHelp();
    SeedRandom();

    IniFile ini(GetIniFileName());
    if (ini.ReadString("settings", "version", "") != VNO_VERSION)
        ini.WriteString("settings", "version", VNO_VERSION);

    RefreshAllPingersFromDefaults();

    PassphraseCache = new TPGPPassphraseCache();

    // Text an earlier run could not save (a crash, a logout) comes back first; its windows take
    // the place of the first new message. The window already on screen takes the first of them,
    // with the keys typed into it meanwhile; without any, it goes on to its new message.
    const int recovered = OpenRecoveredComposeMessages
        ? OpenRecoveredComposeMessages(this, firstWindow.data()) : 0;
    if (firstWindow)
        ComposeDatabaseOpened(firstWindow);
    else if (openWindow && recovered == 0 && OpenComposeWindowWithMessage)
        OpenComposeWindowWithMessage(this, nullptr, AnsiString());

    Timer1->start();
    qCInfo(lcShell, "started, data directory %s", GetDataDir().constData());
}

bool TVNOMainWin::NoWindowRequested(const QStringList &arguments)
{
    // The program's own path is not looked at: a directory name must not change behaviour.
    for (int i = 1; i < arguments.size(); ++i)
        if (arguments[i].contains(QLatin1String("nowin")))
            return true;
    return false;
}

void TVNOMainWin::startupFailure()
{
    m_startupFailed = true;
    // A read-ahead of the database file that no open took is of no use now.
    DiscardPreloadedImage();
    hide();
    SetApplicationTerminated(true);
    // Ends the loop at once, without the close query (nothing to commit or erase).
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void ImportDefaults()
{
    IniFile defaults(GetDefaultsFileName());
    IniFile ini(GetIniFileName());
    ini.WriteString("settings", "statssource", defaults.ReadString("settings", "statssource", "mixmin"));
    ini.WriteString("settings", "expertmode", "1");
    if (!VNDB)
        return;

    const StringList pingers = defaultsValues("allpingers.txt");
    VNDB->WriteStrings(recordPath("urls", "allpingers"), pingers);
    VNDB->WriteStrings(recordPath("urls", "homepage"), defaultsValues("homepage"));
    StringList servers;
    defaults.ReadSectionValues("nymservers", servers);
    VNDB->WriteStrings(recordPath("nyms", "servers"), servers);
    // Without any index address in the defaults file the group keeps what it has (the built-in
    // address is used until one is chosen).
    if (pingers.Count() > 0) {
        StringList mix;
        mix.Add("allpingers.txt=" + pingers[0]);
        SetSettingGroup(VNDB, "mix", mix);
    }
    VNDB->WriteNow();
}

void RefreshDefaultsUrls()
{
    if (!VNDB)
        return;
    StringList urls;
    VNDB->ReadStrings(recordPath("urls", "allpingers"), urls);
    if (urls.Count() > 0)
        return;
    urls.Add(BUILTIN_ALLPINGERS_URL);
    VNDB->WriteStrings(recordPath("urls", "allpingers"), urls);
}

StringList DefaultsAllPingers()
{
    return defaultsValues("allpingers.txt");
}

void RefreshAllPingersFromDefaults()
{
    const StringList pingers = DefaultsAllPingers();
    if (pingers.Count() == 0 || !VNDB)
        return;
    StringList current;
    VNDB->ReadStrings(recordPath("urls", "allpingers"), current);
    if (current.Text() != pingers.Text())
        VNDB->WriteStrings(recordPath("urls", "allpingers"), pingers);
}

void SeedRandom()
{
    // Every random choice draws from the strong source; make sure it is seeded before the first.
    RAND_poll();
}

// ---- shutdown -----------------------------------------------------------------------------------

void TVNOMainWin::FormCloseQuery()
{
    StringList files;
    const QDir pool(ToPath(MixPoolDir()));
    if (pool.exists()) {
        const QStringList names = pool.entryList({QStringLiteral("*.*"), QStringLiteral("*")},
                                                 QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names)
            files.Add(FromPath(pool.filePath(name)));
    }
    for (int digit = 0; digit <= 9; ++digit) {
        const AnsiString temp = GPGTempPath() + "." + AnsiString::number(digit);
        if (fileExists(temp))
            files.Add(temp);
    }
    if (files.Count() > 0)
        EraseFiles(files, false);
    // What the compose windows hold unsaved goes with the last write; nothing is asked.
    if (VNDB && KeepComposeRecoveryCopies)
        KeepComposeRecoveryCopies();
    if (VNDB)
        VNDB->Commit();
}

TVNOMainWin::~TVNOMainWin()
{
    SetApplicationTerminated(true);
    Timer1->stop();
    Timer2->stop();
    delete PassphraseCache;
    PassphraseCache = nullptr;
    DoneHtmlHelp();
    UnloadEraser();
    UnloadMixLib();
    if (VNDB) {
        SetSettingGroupSource(nullptr);
        CloseDatabase(VNDB);
        VNDB = nullptr;
    }
    // gpg's agent for our home holds keys it unlocked; it goes with the program.
    GPGStopAgent();
    if (MainForm() == this)
        SetMainForm(nullptr);
}

void TVNOMainWin::Timer1Timer()
{
    Timer1->stop();
    EraseFolder(MixPoolDir(), false);
}

void TVNOMainWin::closeEvent(QCloseEvent *e)
{
    // Every close runs the close query and asks the loop to end: a quit refused by a window
    // that stayed open, or asked for before the loop runs (a direct quit is then dropped),
    // would otherwise leave the program running with no window and nothing to end it.
    m_closed = true;
    qCInfo(lcShell, "closing");
    if (!m_startupFailed)
        FormCloseQuery();
    SetApplicationTerminated(true);
    e->accept();
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// ---- other instances and the sibling reader ------------------------------------------------------

void TVNOMainWin::HandleInstanceRequest(quint32 kind, quint32 wParam, const QByteArray &payload,
                                        quint32 *result)
{
    if (kind == ipc::KindActivation) {
        // As the message was posted: handled on the next turn of the loop.
        PostWinMessage(this, WMVNOMessage(), wParam);
        *result = 1;
        return;
    }
    if (kind == ipc::KindHandOver) {
        *result = WMCopyData(wParam, payload) ? 1 : 0;
        return;
    }
    qCInfo(lcShell, "instance request of kind %u refused", kind);
    *result = 0;
}

void TVNOMainWin::HandleInstanceRequestWhileStarting(quint32 kind, quint32 wParam, quint32 *result)
{
    if (kind != ipc::KindActivation || wParam != VNOMSG_ACTIVATE) {
        // Nothing may open a window or take a text before the database is open.
        qCInfo(lcShell, "instance request of kind %u (%u) refused during start-up", kind, wParam);
        *result = 0;
        return;
    }
    *result = 1;
    // On the loop's next turn, as a posted message is taken: the dialog the start-up waits in
    // (the passphrase prompt, say), else the first compose window.
    QTimer::singleShot(0, qApp, [] {
        QWidget *window = QApplication::activeModalWidget();
        if (!window)
            window = FirstComposeWindow();
        qCInfo(lcShell, "activation during start-up: %s", window ? "brought forward" : "nothing shown yet");
        if (window && !window->isHidden()) {
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            window->raise();
            window->activateWindow();
        }
    });
}

bool TVNOMainWin::AppMessage(quintptr wParam)
{
    qCInfo(lcShell, "WMVNOMESSAGE %llu", static_cast<unsigned long long>(wParam));
    QWidget *first = FirstComposeWindow();
    switch (wParam) {
    case VNOMSG_ACTIVATE:
        if (first) {
            // Back from the task bar in the state it had there: a maximised window stays so.
            first->setWindowState(first->windowState() & ~Qt::WindowMinimized);
            first->show();
            first->raise();
            first->activateWindow();
        }
        return true;
    case VNOMSG_DEFAULTKEY:
        if (first)
            SendWinMessage(first, WM_DEFAULTKEYCHANGED);
        return false;
    case VNOMSG_REPLYCLIP: {
        QWidget *window = OpenComposeWindow ? OpenComposeWindow(this) : nullptr;
        if (!window)
            return false;
        bringForward(window);
        // The window may be closed (and gone) while the loop runs in the wait.
        const QPointer<QWidget> guard(window);
        Delay(300);
        if (!guard)
            return false;
        const AnsiString text = ClipboardText();
        if (OpenReplyFromClipboard)
            OpenReplyFromClipboard(window, &text);
        return false;
    }
    case VNOMSG_CLIPBOARD: {
        StringList lines;
        lines.SetText(ClipboardText());
        // Outside text never attaches a file or changes the route.
        DropHandedOverFields(lines);
        if (OpenComposeWindowWithMessage)
            bringForward(OpenComposeWindowWithMessage(this, &lines, AnsiString()));
        return false;
    }
    case VNOMSG_NEWWINDOW:
        if (OpenComposeWindowWithMessage)
            bringForward(OpenComposeWindowWithMessage(this, nullptr, AnsiString()));
        return false;
    default:
        return false;
    }
}

bool TVNOMainWin::WMCopyData(quint32 kind, const QByteArray &text)
{
    if (kind != VNR_NYMCONFIG && kind != VNR_REPLY) {
        qCInfo(lcShell, "hand-over of kind %u refused", kind);
        return false;
    }
    if (text.size() > MaxHandOverText) {
        qCInfo(lcShell, "hand-over of %lld bytes refused", static_cast<long long>(text.size()));
        return false;
    }
    // A newer announcement replaces a pending one. The text counts up to its first zero byte,
    // as a piece read from the sender did.
    m_transferKind = quint16(kind);
    const int nul = text.indexOf('\0');
    m_transferText = nul < 0 ? text : text.left(nul);
    Timer2->start();
    // The sender is told the text was taken only when a compose window holds it; a replaced
    // hand-over passes its window on.
    if (m_transferText.isEmpty()) {
        qCInfo(lcShell, "hand-over %u empty", kind);
        return false; // told to the user when the timer fires
    }
    if (!m_transferWindow && OpenComposeWindow)
        m_transferWindow = OpenComposeWindow(this);
    if (!m_transferWindow) {
        Timer2->stop();
        m_transferKind = 0;
        m_transferText.clear();
        qCInfo(lcShell, "hand-over %u not taken: no compose window", kind);
        return false;
    }
    qCInfo(lcShell, "hand-over %u pending", kind);
    return true;
}

bool TVNOMainWin::HandOverPending() const
{
    return Timer2->isActive();
}

void TVNOMainWin::Timer2Timer()
{
    Timer2->stop();
    ReceiveFromVNR();
}

bool TVNOMainWin::ReceiveFromVNR()
{
    Timer2->stop();
    const quint16 kind = m_transferKind;
    AnsiString text = m_transferText;
    QWidget *const taken = m_transferWindow.data();
    m_transferKind = 0;
    m_transferText.clear();
    m_transferWindow.clear();

    if (text.isEmpty()) {
        delete taken; // opened for a hand-over that an empty one replaced
        ShowMessageDlg(this,
                       "I failed to read the data sent by VNR. The error reported was:   \n"
                       "Nothing was sent.",
                       mtError, mbOK);
        return false;
    }
    if (kind != VNR_NYMCONFIG && kind != VNR_REPLY)
        return false;

    QWidget *window = taken ? taken : OpenComposeWindow ? OpenComposeWindow(this) : nullptr;
    if (!window) {
        qCInfo(lcShell, "hand-over %u: no compose window", kind);
        return false;
    }
    bringForward(window);
    // The window may be closed (and gone) while the loop runs in the waits.
    const QPointer<QWidget> guard(window);
    Delay(200);
    if (!guard) {
        qCInfo(lcShell, "hand-over %u: window closed", kind);
        return false;
    }
    if (kind == VNR_NYMCONFIG) {
        if (OpenNymMessage && OpenNymMessage(window, text)) {
            qCInfo(lcShell, "hand-over %u opened", kind);
            return true;
        }
        Delay(200);
        delete guard.data();
        qCInfo(lcShell, "hand-over %u dropped", kind);
        return false;
    }
    if (OpenReplyFromClipboard)
        OpenReplyFromClipboard(window, &text);
    qCInfo(lcShell, "hand-over %u opened", kind);
    return true;
}

void TVNOMainWin::WMRefreshForms(QObject *asking)
{
    for (QWidget *form : ApplicationForms())
        if (form != this && form != asking)
            PostWinMessage(form, WM_REFRESHFORMS);
}

bool TVNOMainWin::event(QEvent *e)
{
    if (int(e->type()) == WMVNOMessage()) {
        AppMessage(static_cast<TWinMessageEvent *>(e)->WParam);
        return true;
    }
    if (int(e->type()) == WM_REFRESHFORMS) {
        WMRefreshForms(static_cast<TWinMessageEvent *>(e)->Sender.data());
        return true;
    }
    return QWidget::event(e);
}

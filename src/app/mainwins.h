#pragma once

#include "platform/ipc/instance.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"
#include "shell/composehooks.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcShell)

// ---- the hidden main form ---------------------------------------------------------------------

// Kinds of a text handed over by the sibling newsgroup reader.
inline constexpr quint16 VNR_NYMCONFIG = 998;   // a nym-server configuration message
inline constexpr quint16 VNR_REPLY = 999;       // a reply, as from clipboard text

// A hand-over longer than this is refused (the channel bounds it as well).
inline constexpr qint64 MaxHandOverText = 512 * 1024;

// The hidden main form: owner of the program's start-up and shutdown, and the receiver of the
// requests of other instances and sibling programs. It is never shown.
class TVNOMainWin : public QWidget
{
    Q_OBJECT
public:
    explicit TVNOMainWin(QWidget *parent = nullptr);
    ~TVNOMainWin() override;

    // True when start-up stopped (the program then ends without running its loop).
    bool StartupFailed() const { return m_startupFailed; }

    // A request that came through the instance channel (kind, wParam, payload); result is what
    // the requester is answered.
    void HandleInstanceRequest(quint32 kind, quint32 wParam, const QByteArray &payload, quint32 *result);

    // A request that came while the start-up still runs (no main form to take it yet): a second
    // start's activation brings forward what the start-up shows (its dialog or the first
    // compose window), answered as taken; every other request is refused.
    static void HandleInstanceRequestWhileStarting(quint32 kind, quint32 wParam, quint32 *result);

    // The application's hook for the registered activation message; true when handled.
    bool AppMessage(quintptr wParam);

    // A sibling hand-over: records it (a newer one replaces a pending one) and starts Timer2.
    // False for an unknown kind (nothing is then pending).
    bool WMCopyData(quint32 kind, const QByteArray &text);
    // Opens the pending hand-over; false when nothing was opened.
    bool ReceiveFromVNR();
    bool HandOverPending() const;

    // The shutdown erase and commit; the close is always allowed.
    void FormCloseQuery();

    // "nowin" in any argument after the program's own path.
    static bool NoWindowRequested(const QStringList &arguments);

    QTimer *Timer1 = nullptr;   // one-shot erase of the pool directory after start-up
    QTimer *Timer2 = nullptr;   // opens a hand-over from the sibling reader

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void startup();
    void WMRefreshForms(QObject *asking);
    void Timer1Timer();
    void Timer2Timer();
    void startupFailure();

    bool m_startupFailed = false;
    bool m_closed = false;
    quint16 m_transferKind = 0;
    AnsiString m_transferText;
    QPointer<QWidget> m_transferWindow; // the compose window that took the pending hand-over
    ipc::DirLock m_dataDirLock;
};

// The first-run import of the defaults file into the settings file and the database.
void ImportDefaults();
// Later runs: the built-in index address when the database holds none.
void RefreshDefaultsUrls();
// The index addresses of the defaults file's section `allpingers.txt` (the text after each
// line's first "=").
StringList DefaultsAllPingers();
// Every start: the defaults file's index addresses replace a different database list.
void RefreshAllPingersFromDefaults();
void SeedRandom();

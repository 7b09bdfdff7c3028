#pragma once

#include "platform/ipc/instance.h"
#include "platform/text/ansistring.h"

#include <QLoggingCategory>
#include <QWidget>

Q_DECLARE_LOGGING_CATEGORY(lcShell)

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

    // The application's hook for the registered activation message; true when handled.
    bool AppMessage(quintptr wParam);

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void WMRefreshForms(QObject *asking);
    void startupFailure();

    bool m_startupFailed = false;
    ipc::DirLock m_dataDirLock;
};

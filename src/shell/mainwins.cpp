#include "mainwins.h"

#include "global.h"
#include "help.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "utility.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>

Q_LOGGING_CATEGORY(lcShell, "vno.shell", QtWarningMsg)

TVNOMainWin::TVNOMainWin(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("VNOMainWin"));
    setWindowTitle(QString::fromLatin1(APP_TITLE));
    setAttribute(Qt::WA_DontShowOnScreen);
    SetMainForm(this);

    // Step 1: the home directory becomes the current directory; directories and environment.
    QDir::setCurrent(ToPath(AppDir()));
    InitDataDirectories();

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
    InitHtmlHelp();
    qCInfo(lcShell, "started, data directory %s", GetDataDir().constData());
}

TVNOMainWin::~TVNOMainWin()
{
    SetApplicationTerminated(true);
    DoneHtmlHelp();
    if (MainForm() == this)
        SetMainForm(nullptr);
}

void TVNOMainWin::startupFailure()
{
    m_startupFailed = true;
    hide();
    SetApplicationTerminated(true);
    // Ends the loop at once, without the close query (nothing to commit or erase).
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TVNOMainWin::HandleInstanceRequest(quint32 kind, quint32 wParam, const QByteArray &payload,
                                        quint32 *result)
{
    Q_UNUSED(payload);
    if (kind == ipc::KindActivation) {
        // As the message was posted: handled on the next turn of the loop.
        PostWinMessage(this, WMVNOMessage(), wParam);
        *result = 1;
        return;
    }
    qCInfo(lcShell, "instance request of kind %u refused", kind);
    *result = 0;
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
    default:
        return false;
    }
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

void TVNOMainWin::closeEvent(QCloseEvent *e)
{
    qCInfo(lcShell, "closing");
    SetApplicationTerminated(true);
    e->accept();
    QCoreApplication::quit();
}

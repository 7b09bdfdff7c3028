#include "pgpactdlgs.h"

#include "store/vndbs.h"

#include "pgp/gpg2.h"
#include "pgp/gpgenv.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

TPGPactDlg::TPGPactDlg(QWidget *owner, bool encrypt, const AnsiString &pass, TVNDB *database)
    : QDialog(owner)
    , encrypt(encrypt)
    , db(database)
    , passphrase(pass.constData(), pass.size())
{
    setObjectName(QStringLiteral("PGPactDlg"));
    setWindowTitle(QStringLiteral("Secure Mode"));
    // No border icons: the window goes away by itself when gpg is done.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(240, 70);

    Label1 = new QLabel(QStringLiteral("...decrypting database..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignCenter);
    QFont f(QStringLiteral("Microsoft Sans Serif"));
    f.setPixelSize(13);
    Label1->setFont(f);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(Label1);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TPGPactDlg::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TPGPactDlg::Timer2Timer);

    labelText = encrypt ? QStringLiteral("...encrypting database...")
                        : QStringLiteral("...decrypting database...");
    Label1->setText(labelText);
}

TPGPactDlg::~TPGPactDlg()
{
    WipeString(passphrase);
}

void TPGPactDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

void TPGPactDlg::FormShow()
{
    if (parentWidget() && parentWidget()->isVisible())
        CenterOverForm(this, parentWidget()->window());
    Timer1->start();
}

void TPGPactDlg::Timer1Timer()
{
    Timer1->stop();
    if (running)
        return;
    running = true;
    Timer2->start();
    QElapsedTimer started;
    started.start();
    bool ok;
    if (encrypt) {
        // The encryption wipes the text it is given; the window's own copy goes with the window.
        AnsiString copy(passphrase.constData(), passphrase.size());
        ok = GPGEncryptFileConventional(db, copy);
        WipeString(copy);
    } else {
        ok = GPGDecryptFileConventional(db, passphrase, &problem, &refusal);
    }
    WipeString(passphrase);
    running = false;
    if (!ok) {
        Label1->setText(QStringLiteral("FAILED!"));
        GPGDelay(200);
        done(mrCancel);
        return;
    }
    while (started.elapsed() < MinimumShowTime && !ApplicationTerminated())
        Delay(100);
    done(mrOk);
}

void TPGPactDlg::Timer2Timer()
{
    Label1->setText(Label1->text().isEmpty() ? labelText : QString());
}

void TPGPactDlg::FormCloseQuery()
{
    Timer2->stop();
}

void TPGPactDlg::done(int result)
{
    // gpg's run is not broken off half-way; the window closes when it ends.
    if (running)
        return;
    Timer1->stop();
    FormCloseQuery();
    QDialog::done(result);
}

void TPGPactDlg::reject()
{
    // No cancel: the run in progress decides how the window closes.
}

namespace {

bool runActivity(TVNDB *db, bool encrypt, const AnsiString &passphrase, AnsiString *problem,
    AnsiString *refusal)
{
    if (problem)
        problem->clear();
    if (refusal)
        refusal->clear();
    if (!db)
        return false;
    // The decrypt (at a Secure Mode start) stands above the window the user sees, the compose
    // window that came up as the prompt took the passphrase: when it goes, the keyboard goes
    // back there. The encrypt runs as a window is being closed (the program's end saves the
    // file): it stays with the main form, which outlives every window it could stand over.
    QWidget *owner = encrypt ? nullptr : BoxOwner();
    TPGPactDlg dlg(owner ? owner : MainForm(), encrypt, passphrase, db);
    const bool ok = dlg.exec() == mrOk;
    if (problem)
        *problem = dlg.Problem();
    if (refusal)
        *refusal = dlg.Refusal();
    return ok;
}

} // namespace

bool DecryptDatabase(TVNDB *db, const AnsiString &passphrase, AnsiString *problem,
    AnsiString *refusal)
{
    return runActivity(db, false, passphrase, problem, refusal);
}

bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase)
{
    return runActivity(db, true, passphrase, nullptr, nullptr);
}

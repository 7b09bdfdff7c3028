#pragma once

// Answers the Secure Mode passphrase dialogs of the program as they open, the way a user would:
// each step acts on the dialog that is modal at that moment (a dialog that refuses to close
// gets the next step).

#include "store/dbsecmodedlgs.h"
#include "support/memscan.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace storetest {

class SecModeDriver : public QObject {
public:
    using Step = std::function<void(TDBSecModeDlg *)>;

    QList<Step> steps;
    // For every step taken: the dialog's mode and caption at that moment.
    QList<int> modes;
    QStringList captions;
    // Dialogs that opened when no step was left (each was cancelled).
    int unexpected = 0;

    SecModeDriver()
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }

    // Typing into the memos (the confirmation only when given), then OK.
    static Step enter(const QString &phrase, const QString &confirm = QString())
    {
        return [phrase, confirm](TDBSecModeDlg *d) {
            QTest::keyClicks(d->Phrase, phrase);
            if (!confirm.isNull())
                QTest::keyClicks(d->Cnfirm, confirm);
            d->OkBtn->click();
        };
    }
    // Typing into the passphrase memo and pressing Return there.
    static Step typeReturn(const QString &phrase)
    {
        return [phrase](TDBSecModeDlg *d) {
            QTest::keyClicks(d->Phrase, phrase);
            QTest::keyClick(d->Phrase, Qt::Key_Return);
        };
    }
    // The same with a secret that lives only masked in the test (the confirmation too when
    // confirm); the secret must outlive the step.
    static Step enterSecret(const vnotest::ScanSecret &secret, bool confirm)
    {
        return [&secret, confirm](TDBSecModeDlg *d) {
            secret.typeInto(d->Phrase);
            if (confirm)
                secret.typeInto(d->Cnfirm);
            d->OkBtn->click();
        };
    }
    static Step quit(const QString &phrase)
    {
        return [phrase](TDBSecModeDlg *d) {
            QTest::keyClicks(d->Phrase, phrase);
            d->ClearBox->setChecked(true);
            d->OkBtn->click();
        };
    }
    static Step cancel()
    {
        return [](TDBSecModeDlg *d) { d->CancelBtn->click(); };
    }

private:
    void poll()
    {
        auto *dlg = qobject_cast<TDBSecModeDlg *>(QApplication::activeModalWidget());
        if (!dlg || !dlg->isVisible() || busy)
            return;
        busy = true;
        if (steps.isEmpty()) {
            ++unexpected;
            dlg->CancelBtn->click();
        } else {
            modes << dlg->Mode();
            captions << dlg->windowTitle();
            const Step step = steps.takeFirst();
            step(dlg);
        }
        busy = false;
    }

    QTimer timer;
    bool busy = false;
};

} // namespace storetest

#pragma once

// The signature outcome of a received nym message. Mail that really comes from a nym server
// carries a good signature made with that server's own key; anything else is shown to the user
// in the "Nymserver Signature Verification" warning with the verification report.
//
// Whether the signer is the server is decided by key, never by a user id: anyone can make a key
// whose user id names the server's domain. The server's key is the public key found for the exact
// address "<config@domain>"; a signature counts as the server's when its key (a fingerprint, or a
// long key id, from gpg's status lines or from the report's "using ... key" line) belongs to it.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTextEdit;

enum class TNymSigVerdict {
    Skipped, // IGNORECKT is set: nothing is judged
    Good, // a good signature by the nym server's key (or an accepted alias's)
    NotSigned, // no report lines at all
    Failed, // a failed signature that names the nym server
    FailedNotByServer, // a failed signature that does not
    GoodNotByServer, // a good signature, but by some other key
};

// The verdict text of the warning (Label2); empty for Skipped and Good.
AnsiString NymSigVerdictText(TNymSigVerdict verdict);

// The nym-server domain of a nym text (a "Nym:" value, or the whole "Nym:" line): the domain of
// the address in its first ";" field, or "-------" when there is none.
AnsiString NymServerDomain(const AnsiString &nymText);

// The fingerprints (primary key and subkeys, capitals) of the public keys gpg lists for the exact
// address "<config@domain>"; empty when there is none or the domain can't be passed to gpg.
StringList NymServerKeyFingerprints(const AnsiString &domain);

// Judges the report lines ("***" lines of the PGP step) against the nym text. gpgStatus, when
// given, holds gpg's own status lines ("[GNUPG:] ...") of the run that verified the signature;
// they are then the whole evidence of which key signed. Without them the report's lines are read.
TNymSigVerdict JudgeNymServerSignature(
    const StringList &status, const AnsiString &nymText, const StringList *gpgStatus = nullptr);

// Judges and, when the verdict calls for it, shows TSigFailedDlg modally over owner.
void CheckNymServerSignature(QWidget *owner, const StringList &status, const AnsiString &nymText,
    const StringList *gpgStatus = nullptr);

class TSigFailedDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSigFailedDlg(QWidget *owner = nullptr);

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QTextEdit *SigViewer = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Copy1 = nullptr;
    QAction *Selectall1 = nullptr;
    QPushButton *OkBtn = nullptr;

    // Before the viewer's context menu opens: Copy only with a selection, Select all only with
    // text.
    void PopupMenu1Popup();
};

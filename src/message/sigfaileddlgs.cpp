/*
 * Weighs the signature evidence of a received nym message against the keys gpg lists for the
 * server's config@ address, and warns the user when they don't match. CheckNymServerSignature gets
 * its verdict from JudgeNymServerSignature, which reads either gpg's status lines or the report
 * text into the same Evidence, so one comparison serves both sources. The server's fingerprints
 * are listed by a gpg run during the judgement and are not kept. The dialog is built only for a
 * verdict that warns, and its caller fills in the text after construction.
 */
#include "sigfaileddlgs.h"

#include "pgp/gpg.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cctype>

namespace {

// Returned in place of an empty domain, so the search for "@" + domain in a report looks for
// "@-------" and not for a bare "@", which would be found in nearly any address.
const char kNoDomain[] = "-------";

// Nym servers whose replies may also be signed by the configuration key of one further domain.
struct SignerAlias {
    // Compared exactly with what NymServerDomain returns, so an entry must be written in that
    // form.
    const char *nymServer;
    const char *accepted;
};
const SignerAlias kSignerAliases[] = {
    { "nym.example.net", "nymserver.example.net" },
    { "nym.example.org", "nymserver.example.org" },
};

// An empty text is not hex, so an empty fingerprint field or key word never passes for a key.
bool isHex(const AnsiString &text)
{
    if (text.isEmpty())
        return false;
    // The cast matters: std::isxdigit is undefined for the negative values a plain char can have.
    for (char c : text)
        if (!std::isxdigit(uchar(c)))
            return false;
    return true;
}

// A key named by a fingerprint, or by a long key id (the fingerprint's last 16 digits). Short
// ids are too easy to collide with to name a server's key.
bool belongsTo(const AnsiString &id, const StringList &fingerprints)
{
    const AnsiString key = AnsiUpperCase(id);
    // This also stops an empty id, which endsWith would find at the end of every fingerprint. A
    // 40-digit id then has to be equal, a 16-digit one has to be the tail.
    if (key.size() < 16)
        return false;
    for (const AnsiString &fpr : fingerprints)
        if (fpr == key || fpr.endsWith(key))
            return true;
    return false;
}

// One match is enough; an empty list on either side gives false.
bool anyBelongs(const StringList &ids, const StringList &fingerprints)
{
    for (const AnsiString &id : ids)
        if (belongsTo(id, fingerprints))
            return true;
    return false;
}

// gpg's own words in a report line: without the "***" mark, the blanks and a "gpg:" prefix.
AnsiString reportWords(const AnsiString &line)
{
    // "*** gpg: Good signature from ..." comes out as "Good signature from ...", the form the
    // startsWith tests below rely on.
    qsizetype i = 0;
    while (i < line.size() && line[i] == '*')
        ++i;
    AnsiString words = Trim(line.mid(i));
    if (words.startsWith("gpg:"))
        words = Trim(words.mid(4));
    return words;
}

// The signer's key in gpg's line "using RSA key <fingerprint>". Only a line that begins so
// counts: the user id in a "signature from" line is the signer's own text and may say anything.
AnsiString reportKeyId(const AnsiString &words)
{
    if (!words.startsWith("using "))
        return AnsiString();
    const qsizetype key = words.indexOf(" key ");
    if (key < 0)
        return AnsiString();
    // Skips the five characters of " key ": in "using RSA key 0x12ab" it is found at 9, the rest
    // is "0x12ab" and the result "12AB". Length is not checked here; belongsTo refuses short ids.
    AnsiString rest = Trim(words.mid(key + 5));
    const qsizetype blank = rest.indexOf(' ');
    AnsiString word = blank < 0 ? rest : rest.left(blank);
    if (AnsiLowerCase(word.left(2)) == "0x")
        word = word.mid(2);
    return isHex(word) ? AnsiUpperCase(word) : AnsiString();
}

struct Evidence {
    // Can be true while goodSigners is empty, when a report names no key; the verdict is then
    // GoodNotByServer.
    bool good = false;
    StringList goodSigners; // keys of the good signatures
    StringList signers; // keys of every signature
};

Evidence fromGpgStatus(const StringList &gpgStatus)
{
    Evidence e;
    for (const AnsiString &line : gpgStatus) {
        // Runs of blanks are collapsed so that the words have fixed places: mark, keyword, then
        // the arguments from w[2] on.
        const QList<QByteArray> w = Trim(line).simplified().split(' ');
        if (w.size() < 3 || w[0] != "[GNUPG:]")
            continue;
        const AnsiString &kw = w[1];
        if (kw == "GOODSIG") {
            // VALIDSIG doesn't set this, because gpg also writes it for signatures of expired or
            // revoked keys; without a GOODSIG they stay failed ones.
            e.good = true;
            e.goodSigners.Add(w[2]);
            e.signers.Add(w[2]);
        } else if (kw == "VALIDSIG") {
            // The signing key's fingerprint, and the primary key's as the tenth argument.
            e.goodSigners.Add(w[2]);
            e.signers.Add(w[2]);
            // Argument n is w[n + 1], so the tenth is w[11] and needs at least twelve words.
            if (w.size() > 11) {
                e.goodSigners.Add(w[11]);
                e.signers.Add(w[11]);
            }
        } else if (kw == "BADSIG" || kw == "ERRSIG" || kw == "EXPSIG" || kw == "EXPKEYSIG"
            || kw == "REVKEYSIG") {
            // Kept out of goodSigners: these keys only help to choose between the two failure
            // texts.
            e.signers.Add(w[2]);
        }
    }
    return e;
}

Evidence fromReport(const StringList &status)
{
    Evidence e;
    // The key named last. The "using ... key" line has to come before its "Good signature from"
    // line for the two to be joined.
    AnsiString current;
    for (const AnsiString &line : status) {
        const AnsiString words = reportWords(line);
        const AnsiString id = reportKeyId(words);
        if (!id.isEmpty()) {
            current = id;
            e.signers.Add(id);
        }
        if (words.startsWith("Good signature from")) {
            e.good = true;
            if (!current.isEmpty())
                e.goodSigners.Add(current);
        }
    }
    return e;
}

} // namespace

AnsiString NymSigVerdictText(TNymSigVerdict verdict)
{
    switch (verdict) {
    case TNymSigVerdict::NotSigned:
        return "Message is NOT SIGNED by the nymserver!";
    case TNymSigVerdict::Failed:
        return "Nymserver signature FAILED verification!";
    case TNymSigVerdict::FailedNotByServer:
        return "FAILED signature and NOT BY THE NYMSERVER!";
    case TNymSigVerdict::GoodNotByServer:
        return "Good signature, but NOT BY THE NYMSERVER!";
    case TNymSigVerdict::Skipped:
    case TNymSigVerdict::Good:
        break;
    }
    return AnsiString();
}

AnsiString NymServerDomain(const AnsiString &nymText)
{
    const AnsiString address = ExtractAddress(GetField(0, nymText, ';', AnsiString()));
    const AnsiString domain = AddressDomain(address);
    return domain.isEmpty() ? AnsiString(kNoDomain) : domain;
}

StringList NymServerKeyFingerprints(const AnsiString &domain)
{
    StringList fingerprints;
    if (domain.isEmpty() || domain == kNoDomain)
        return fingerprints;
    // The exact address: gpg then matches the whole mail address of a user id, never a part.
    const AnsiString address = "<config@" + domain + ">";
    // Checked here first because GPGListPublicKeys would show a message box for an id it can't
    // pass on; this way the answer is just an empty list.
    if (!GPGValidKeyId(address))
        return fingerprints;
    StringList keys;
    // The result isn't needed: without records there are no fingerprints, and nothing can match.
    GPGListPublicKeys(address, keys);
    for (const AnsiString &record : keys) {
        const QList<QByteArray> f = record.split(':');
        // Both primary keys and subkeys have "fpr" records, with the fingerprint in field 9
        // counted from 0.
        if (f.size() > 9 && f[0] == "fpr" && isHex(f[9]))
            fingerprints.Add(AnsiUpperCase(f[9]));
    }
    return fingerprints;
}

TNymSigVerdict JudgeNymServerSignature(
    const StringList &status, const AnsiString &nymText, const StringList *gpgStatus)
{
    // Tested before anything else, so no gpg run is made when judging is switched off.
    if (ReadIniBool(SEC_SETTINGS, "IGNORECKT"))
        return TNymSigVerdict::Skipped;
    if (status.Count() == 0)
        return TNymSigVerdict::NotSigned;

    const AnsiString domain = NymServerDomain(nymText);
    // A gpgStatus that is given but empty still counts: the report text is not read instead, and
    // the signature is then not good.
    const Evidence e = gpgStatus ? fromGpgStatus(*gpgStatus) : fromReport(status);
    const StringList serverKeys = NymServerKeyFingerprints(domain);

    if (e.good) {
        if (anyBelongs(e.goodSigners, serverKeys))
            return TNymSigVerdict::Good;
        // The domain is compared first, so the second gpg run happens only for a server in the
        // table.
        for (const SignerAlias &alias : kSignerAliases)
            if (domain == alias.nymServer
                && anyBelongs(e.goodSigners, NymServerKeyFingerprints(alias.accepted)))
                return TNymSigVerdict::Good;
        // Also reached when no key of the server is in the keyring: a good signature alone is not
        // enough.
        return TNymSigVerdict::GoodNotByServer;
    }

    // Which of the two failure texts is shown only tells the user more; both warn. Without a
    // key to compare, the report's own words decide.
    bool named;
    if (e.signers.Count() > 0 && serverKeys.Count() > 0) {
        named = anyBelongs(e.signers, serverKeys);
    } else {
        AnsiString text;
        for (const AnsiString &line : status)
            text += line + "\n";
        // For "nym.example.net" the report has to contain "@nym.example.net".
        named = text.contains("@" + domain);
    }
    return named ? TNymSigVerdict::Failed : TNymSigVerdict::FailedNotByServer;
}

void CheckNymServerSignature(QWidget *owner, const StringList &status, const AnsiString &nymText,
    const StringList *gpgStatus)
{
    const TNymSigVerdict verdict = JudgeNymServerSignature(status, nymText, gpgStatus);
    if (verdict == TNymSigVerdict::Skipped || verdict == TNymSigVerdict::Good)
        return;
    auto *dlg = new TSigFailedDlg(owner);
    dlg->Label2->setText(ToQString(NymSigVerdictText(verdict)));
    // NotSigned means there were no report lines, so the viewer stays empty.
    if (verdict != TNymSigVerdict::NotSigned) {
        AnsiString text;
        for (int i = 0; i < status.Count(); ++i)
            text += (i ? "\n" : "") + status[i];
        // Plain text, because user ids in the report are the signer's own words and must not be
        // read as markup.
        dlg->SigViewer->setPlainText(ToQString(text));
    }
    dlg->exec();
    delete dlg;
}

// ---------------------------------------------------------------- the dialog

TSigFailedDlg::TSigFailedDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("SigFailedDlg");
    setWindowTitle(" Nymserver Signature Verification");
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint);
    ApplyFont(this, ReadIniFont("dialogfont"));

    Label1 = new QLabel("WARNING", this);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignHCenter);
    // Starts from the font the label inherits from the dialog, so the heading grows with it: 10
    // points become 20.
    QFont big = Label1->font();
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    Label1->setFont(big);

    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label2->setAlignment(Qt::AlignHCenter);

    SigViewer = new QTextEdit(this);
    SigViewer->setObjectName("SigViewer");
    SigViewer->setReadOnly(true);
    SigViewer->setAcceptRichText(false);
    SigViewer->setLineWrapMode(QTextEdit::NoWrap);
    ApplyFont(SigViewer, ReadIniFont("editorfont"));
    SigViewer->clear();
    SigViewer->setMinimumSize(520, 200);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Copy1 = PopupMenu1->addAction("&Copy");
    Copy1->setObjectName("Copy1");
    Copy1->setShortcut(QKeySequence("Ctrl+C"));
    Selectall1 = PopupMenu1->addAction("Select &all");
    Selectall1->setObjectName("Selectall1");
    Selectall1->setShortcut(QKeySequence("Ctrl+A"));
    connect(Copy1, &QAction::triggered, SigViewer, &QTextEdit::copy);
    connect(Selectall1, &QAction::triggered, SigViewer, &QTextEdit::selectAll);
    // Without this policy the viewer would open its own menu and not emit the signal connected
    // below.
    SigViewer->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(SigViewer, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        // The position is relative to the viewport, not to the viewer's frame, so the viewport has
        // to map it.
        PopupMenu1->exec(SigViewer->viewport()->mapToGlobal(pos));
    });

    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(Label2);
    layout->addWidget(SigViewer, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addStretch();
    layout->addLayout(buttons);

    // Has to follow the layout, which supplies the size that is then frozen; centering comes last
    // as it needs the final size. Text set later doesn't resize the window.
    adjustSize();
    setFixedSize(size());
    CenterOverForm(this, owner);
}

void TSigFailedDlg::PopupMenu1Popup()
{
    // Read from the viewer at each opening, since nothing else keeps the two actions up to date.
    Copy1->setEnabled(SigViewer->textCursor().hasSelection());
    Selectall1->setEnabled(!SigViewer->document()->isEmpty());
}

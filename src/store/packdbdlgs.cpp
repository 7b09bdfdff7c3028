#include "packdbdlgs.h"

#include "store/dbs.h"
#include "store/vndbs.h"

#include "platform/text/atomicfile.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/eraser.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<void()> &turnHook()
{
    static std::function<void()> f;
    return f;
}

// Window messages run this often at most while records are copied: often enough for the log to
// move on and Stop to answer at once, rarely enough that a pack of many small records does not
// spend its time repainting.
constexpr int kTurnInterval = 50;
int g_turnInterval = kTurnInterval;

qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

bool fileExists(const AnsiString &name)
{
    struct stat st;
    return !name.isEmpty() && ::lstat(name.constData(), &st) == 0;
}

void clearError(TDBindex *index)
{
    // One bad record counts once: the store's error is sticky, and left pending it would fail
    // every record after it.
    if (index && index->manager)
        index->manager->errorCode = 0;
}

int pendingError(TDBindex *index)
{
    return index && index->manager ? index->manager->errorCode : 0;
}

enum class How { Single, Directory, Tree };

struct Section {
    const char *line;
    const char *name;
    How how;
    int field;
};

const Section kSections[] = {
    { "packing system...", "settings", How::Single, 0 },
    { "packing defaults...", "default", How::Directory, 0 },
    { "packing contacts...", "contacts", How::Tree, 2 },
    { "packing drafts...", "drafts", How::Directory, 0 },
    { "packing templates...", "templates", How::Directory, 0 },
    { "packing mailboxes", "mailboxes", How::Tree, 2 },
    { "packing queues...", "queues", How::Tree, 2 },
    { "packing logs...", "logs", How::Directory, 0 },
    { "packing notes...", "notes", How::Directory, 0 },
    { "packing attachments...", "attachments", How::Directory, 0 },
    { "packing smtp hosts...", "smtphosts", How::Single, 0 },
    { "packing pop3 hosts...", "pop3hosts", How::Single, 0 },
    { "packing proxies...", "proxies", How::Single, 0 },
    { "packing session...", "session", How::Directory, 0 },
};

bool isFixedSection(const AnsiString &name)
{
    for (const Section &s : kSections)
        if (AnsiSameText(name, s.name))
            return true;
    return false;
}

// The packed file takes the database file's place in one rename; the old contents are erased
// afterwards. False, with the old file in place, when that cannot be done; wiped tells whether
// the old contents are gone.
bool replaceDatabaseFile(
    TPackDBDlg *dlg, const AnsiString &tmp, const AnsiString &dbFile, bool &wiped)
{
    AnsiString error;
    const ReplaceResult r = ReplaceDatabaseFile(tmp, dbFile, true, error);
    wiped = r == ReplaceResult::Replaced;
    if (r == ReplaceResult::Failed) {
        dlg->AppendToLastLine("FAILED");
        return false;
    }
    dlg->TurnEvents(true);
    dlg->AppendToLastLine(wiped ? "ok" : "FAILED");
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TPackDBDlg

void TPackDBDlg::SetTurnHook(std::function<void()> hook)
{
    turnHook() = std::move(hook);
}

void TPackDBDlg::SetTurnIntervalForTest(int ms)
{
    g_turnInterval = ms < 0 ? kTurnInterval : ms;
}

void TPackDBDlg::turnNow()
{
    QCoreApplication::processEvents();
    if (turnHook())
        turnHook()();
    lastTurn = monotonicMs();
}

void TPackDBDlg::TurnEvents(bool force)
{
    if (force || monotonicMs() - lastTurn >= g_turnInterval)
        turnNow();
}

void TPackDBDlg::TurnEvents(int labelField, const AnsiString &key)
{
    if (monotonicMs() - lastTurn < g_turnInterval)
        return;
    // The label of the record copied last: what was shown of the ones in between could not
    // have been painted anyway.
    info->setText(ToQString(GetField(labelField, key, char(0x87), AnsiString())));
    turnNow();
}

void TPackDBDlg::EndStop()
{
    stoppable = false;
    CancelBtn->setEnabled(false);
}

TPackDBDlg::TPackDBDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PackDBDlg"));
    setWindowTitle(QStringLiteral(" Pack Database"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(486, 338);
    ApplyFont(this, ReadIniFont("dialogfont"));

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(8, 8, 470, 284);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(14, 14, 458, 248);
    Log = new QTextEdit(Panel1);
    Log->setObjectName(QStringLiteral("Log"));
    Log->setReadOnly(true);
    Log->setAcceptRichText(false);
    Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    TFont logFont = ReadIniFont("windowfont");
    logFont.Font.setBold(false);
    logFont.Font.setItalic(false);
    logFont.Font.setUnderline(false);
    logFont.Font.setStrikeOut(false);
    ApplyFont(Log, logFont);
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(Log);
    QPalette pal = Panel1->palette();
    pal.setColor(QPalette::Window, Log->palette().color(QPalette::Base));
    Panel1->setPalette(pal);
    Panel1->setAutoFillBackground(true);

    info = new QLabel(this);
    info->setObjectName(QStringLiteral("info"));
    info->setGeometry(14, 268, 458, 18);

    OkBtn = new QPushButton(QStringLiteral("Pack"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setGeometry(318, 303, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("Close"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(403, 303, 75, 25);
    connect(OkBtn, &QPushButton::clicked, this, &TPackDBDlg::OkBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TPackDBDlg::CancelBtnClick);

    Log->setPlainText(QStringLiteral(
        "\nPACKING THE VN DATABASE\n\nThere's seldom need to pack the VN database. It's true it "
        "never shrinks (unless packed) but as data is deleted that space is used for new data "
        "before the file is expanded.\n\nIf you find yourself in need of disk space and wish to "
        "delete data from this database, you can then reclaim the disk space by packing this "
        "file."));
    logLines = Log->document()->blockCount();
    if (owner)
        CenterOverForm(this, owner->window());
}

void TPackDBDlg::clearLog()
{
    Log->clear();
    logLines = 0;
}

void TPackDBDlg::AddLine(const AnsiString &text)
{
    QTextCursor c(Log->document());
    c.movePosition(QTextCursor::End);
    if (logLines > 0)
        c.insertBlock();
    c.insertText(ToQString(text));
    logLines = Log->document()->blockCount();
    Log->setTextCursor(c);
    Log->ensureCursorVisible();
}

void TPackDBDlg::AppendToLine(int line, const AnsiString &text)
{
    if (line < 0 || logLines == 0)
        return;
    const QTextBlock block = Log->document()->findBlockByNumber(qMin(line, logLines - 1));
    QTextCursor c(block);
    c.movePosition(QTextCursor::EndOfBlock);
    c.insertText(ToQString(text));
}

void TPackDBDlg::AppendToLastLine(const AnsiString &text)
{
    if (logLines == 0) {
        AddLine(text);
        return;
    }
    AppendToLine(logLines - 1, text);
}

StringList TPackDBDlg::LogLines() const
{
    StringList out;
    for (QTextBlock b = Log->document()->begin(); b.isValid(); b = b.next())
        out.Add(FromQString(b.text()));
    return out;
}

void TPackDBDlg::OkBtnClick()
{
    if (packing || !OkBtn->isEnabled())
        return;
    clearLog();
    Log->setLineWrapMode(QTextEdit::NoWrap);
    CancelBtn->setText(QStringLiteral("Stop"));
    OkBtn->setEnabled(false);
    packing = true;
    stoppable = true;
    TurnEvents(true);
    PackDatabase(this);
    packing = false;
    stoppable = false;
    CancelBtn->setText(QStringLiteral("Close"));
    CancelBtn->setEnabled(true);
    if (Cancelled) {
        AddLine("\noperation canceled!");
        info->clear();
    }
}

void TPackDBDlg::CancelBtnClick()
{
    if (CancelBtn->text() == QStringLiteral("Close")) {
        done(mrOk);
        return;
    }
    if (stoppable)
        Cancelled = true;
}

void TPackDBDlg::reject()
{
    // While packing, closing the window means Stop (while there is anything to stop); the dialog
    // closes once the pack has ended.
    if (packing) {
        if (stoppable)
            Cancelled = true;
        return;
    }
    done(mrOk);
}

void ShowPackDBDlg(QWidget *owner)
{
    auto dlg = std::make_unique<TPackDBDlg>(owner);
    dlg->exec();
}

// ---------------------------------------------------------------------------------------------
// Copying

namespace {

// Records copied at once: their checks run on several processors, and the window's messages
// wait at most that long.
constexpr int kRunRecords = 1024;
constexpr quint64 kRunBytes = quint64(16) << 20;

} // namespace

bool CopyRecord(
    TPackDBDlg *dlg, TDBindex *source, TDBindex *target, int labelField, const AnsiString &key)
{
    // The record's compressed bytes, checked as a read checks them, go over as they are: a key
    // without a record reads as an empty record and is written as one. info shows the label
    // when the window can paint it (TurnEvents), not for every record.
    if (source->CopyRecordTo(key, target) == 0)
        return true;
    const AnsiString label = GetField(labelField, key, char(0x87), AnsiString());
    dlg->info->setText(ToQString(label));
    if (pendingError(source)) {
        dlg->AddLine("  Read Error: " + label);
        clearError(source);
    } else {
        dlg->AddLine("  Write Error: " + label);
    }
    clearError(target);
    ++dlg->DirFailures;
    return false;
}

bool CopySingleRecord(
    TPackDBDlg *dlg, TDBindex *source, TDBindex *target, int labelField, const AnsiString &key)
{
    // Its progress line shows before it is copied.
    dlg->TurnEvents();
    const int outer = dlg->DirFailures;
    dlg->DirFailures = 0;
    const bool ok = CopyRecord(dlg, source, target, labelField, key);
    // A record outside any directory counts at once, not with whichever directory comes next.
    dlg->Failures += dlg->DirFailures;
    dlg->DirFailures = outer;
    if (ok)
        dlg->AppendToLastLine("ok");
    return ok;
}

int CopyTree(TPackDBDlg *dlg, TDBindex *sourceParent, TDBindex *targetParent, int labelField,
    const AnsiString &name)
{
    // Each directory keeps its own count; the one it lies in goes on with its own afterwards.
    const int outer = dlg->DirFailures;
    dlg->DirFailures = 0;

    auto source = std::make_unique<TDBindex>(sourceParent->manager, sourceParent, name);
    if (pendingError(source.get())) {
        // A directory that cannot be read is one failure; what is below it cannot be reached.
        dlg->AddLine("  Read Error: " + name);
        ++dlg->DirFailures;
        clearError(source.get());
        source->ClearEntries();
    }
    auto target = std::make_unique<TDBindex>(targetParent->manager, targetParent, name);

    // Stop ends the copy after the entry it came during (a run of records counts as one).
    for (int i = 0; i < source->Count() && !dlg->Cancelled;) {
        AnsiString key = source->Names(i);
        if (source->IsIndex(i)) {
            dlg->AddLine("   " + AnsiLowerCase(key) + "...");
            CopyDirectory(dlg, source.get(), target.get(), labelField, key);
            ++i;
        } else if (pendingError(source.get())) {
            // The flag word of the entry could not be read: the record is unreadable.
            dlg->AddLine("  Read Error: " + GetField(labelField, key, char(0x87), ""));
            ++dlg->DirFailures;
            clearError(source.get());
            ++i;
        } else {
            // A run of records, up to a few megabytes, goes over at once: their checks share
            // the processors. An entry whose flag word does not read ends the run (the loop
            // comes back to it and says so).
            int j = i + 1;
            quint64 bytes = source->GetRecordLength(key);
            clearError(source.get());
            while (j < source->Count() && j - i < kRunRecords && bytes < kRunBytes) {
                const bool directory = source->IsIndex(j);
                if (directory || pendingError(source.get())) {
                    clearError(source.get());
                    break;
                }
                bytes += source->GetRecordLength(source->Names(j));
                clearError(source.get());
                ++j;
            }
            const std::vector<TDBindex::CopyResult> results
                = source->CopyRecordsTo(i, j, target.get());
            for (size_t k = 0; k < results.size(); ++k) {
                if (!results[k].read && !results[k].write)
                    continue;
                const AnsiString label
                    = GetField(labelField, source->Names(i + int(k)), char(0x87), AnsiString());
                dlg->info->setText(ToQString(label));
                dlg->AddLine((results[k].read ? "  Read Error: " : "  Write Error: ") + label);
                ++dlg->DirFailures;
            }
            key = source->Names(j - 1);
            i = j;
        }
        if (!dlg->Cancelled)
            dlg->TurnEvents(labelField, key);
    }
    // Written once, after all its keys; this links it into its parent.
    target->Flush();
    if (pendingError(target.get())) {
        dlg->AddLine("  Write Error: " + name);
        ++dlg->DirFailures;
        clearError(target.get());
    }
    const int own = dlg->DirFailures;
    dlg->Failures += own;
    dlg->DirFailures = outer;
    return own;
}

int CopyDirectory(TPackDBDlg *dlg, TDBindex *sourceParent, TDBindex *targetParent, int labelField,
    const AnsiString &name)
{
    // Its progress line shows before it is copied.
    dlg->TurnEvents();
    // The directory's own progress line, whatever lines its contents add below it.
    const int line = dlg->LineCount() - 1;
    const int failed = CopyTree(dlg, sourceParent, targetParent, labelField, name);
    if (failed == 0)
        dlg->AppendToLine(line, "ok");
    return failed;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Copies every section of old into a new database; none when the copy was stopped, its root
// could not be written, or the user would not keep it with the failures it had.
std::unique_ptr<TVNDB> copyDatabase(TPackDBDlg *dlg, TVNDB *old)
{
    dlg->Failures = 0;
    dlg->DirFailures = 0;
    auto fresh = std::make_unique<TVNDB>(AnsiString());
    if (fresh->ErrorCode() != 0 || !fresh->GetIndex(0) || !old->GetIndex(0))
        return nullptr;
    TDBindex *source = old->GetIndex(0);
    TDBindex *target = fresh->GetIndex(0);
    clearError(source);
    // The checks' threads are made once for the whole copy, before the fresh image's pages
    // start coming in beside it.
    source->manager->KeepCheckers(true);
    const auto unkeep = qScopeGuard([source] { source->manager->KeepCheckers(false); });
    // The packed image is at most about as large as the old one: its room is made ready at
    // once rather than page by page as the records arrive, and what it did not need goes back
    // when the copy is done. Short of memory, the copy finds out for itself.
    TMemoryStream *const room = fresh->GetMemoryStream();
    room->ReadyRoom(old->GetMemoryStream()->Size());
    const auto trim = qScopeGuard([room] { room->ReleaseRoom(); });

    dlg->AddLine("packing database");
    for (const Section &s : kSections) {
        if (dlg->Cancelled)
            break;
        dlg->AddLine(s.line);
        switch (s.how) {
        case How::Single:
            CopySingleRecord(dlg, source, target, s.field, s.name);
            break;
        case How::Directory:
            CopyDirectory(dlg, source, target, s.field, s.name);
            break;
        case How::Tree:
            CopyTree(dlg, source, target, s.field, s.name);
            break;
        }
    }
    // Whatever else the database holds comes along too, so that packing loses nothing.
    QList<AnsiString> others;
    for (int i = 0; i < source->Count(); ++i)
        if (!isFixedSection(source->Names(i)))
            others.append(source->Names(i));
    for (const AnsiString &name : others) {
        if (dlg->Cancelled)
            break;
        dlg->AddLine("packing " + AnsiLowerCase(name) + "...");
        const int i = source->IndexOf(name);
        if (i >= 0 && source->IsIndex(i))
            CopyDirectory(dlg, source, target, 0, name);
        else
            CopySingleRecord(dlg, source, target, 0, name);
    }
    clearError(source);
    if (dlg->Cancelled)
        return nullptr;

    target->Flush();
    if (pendingError(target)) {
        dlg->AddLine("  Write Error: packing database");
        dlg->info->clear();
        return nullptr;
    }

    if (dlg->Failures > 0) {
        const AnsiString count = IntToStr(dlg->Failures);
        dlg->AddLine(count + " items failed");
        dlg->info->clear();
        if (ShowMessageDlg(dlg,
                "You have " + count
                    + " failed operations. \nDo you wish to keep this new datafile?   ",
                mtConfirmation, mbYesNo, mrNo)
            != mrYes)
            return nullptr;
    }
    return fresh;
}

// A database found damaged saves nothing more (its file is kept aside, and the user was told
// so): a pack would write it all the same.
bool refuseDamaged(TPackDBDlg *dlg, TVNDB *old)
{
    if (!old->IsDamaged())
        return false;
    dlg->AddLine("The database is damaged, so I won't pack it: nothing of this session is "
                 "saved from now on.");
    dlg->info->clear();
    return true;
}

// How many times a copy is made when the database changes while it is copied.
constexpr int kCopyRounds = 3;

} // namespace

bool PackDatabase(TPackDBDlg *dlg)
{
    TVNDB *old = VNDB;
    if (!dlg || !old || refuseDamaged(dlg, old) || !old->GetIndex(0))
        return false;

    // The copy turns the event loop (the log, Stop, the question about failures): what
    // changes the old database meanwhile (a compose window's copy of its text, a change in
    // another window) may have missed the copy. Such a copy replaces nothing: it is made again.
    std::unique_ptr<TVNDB> fresh;
    for (int round = 1;; ++round) {
        // The last round's copy goes before the next is made: the old image and one copy at most.
        fresh.reset();
        const quint64 changesBefore = old->ChangeCount();
        fresh = copyDatabase(dlg, old);
        if (!fresh)
            return false;
        // A write behind still reading the old image ends before the image goes (its boxes
        // may turn the event loop too, so it ends before the check).
        old->AwaitWrite();
        if (refuseDamaged(dlg, old))
            return false;
        if (old->ChangeCount() == changesBefore)
            break;
        dlg->info->clear();
        if (round == kCopyRounds) {
            dlg->AddLine("The database kept changing while I packed it, so I've left it as it "
                         "was. Pack it again later.");
            return false;
        }
        dlg->AddLine("The database changed while I packed it: packing it again.");
    }
    // A Stop that came while the write behind ended stops it here; past this point it could
    // only leave the program without the packed database or the old one.
    if (dlg->Cancelled)
        return false;
    dlg->EndStop();

    // The packed database takes the program database's place.
    AnsiString dbFile = old->GetFileName();
    if (dbFile.isEmpty())
        dbFile = GetDatabaseFileName();
    const bool secure = old->IsSecureMode();
    const bool writeBehind = old->WritesBehind();
    // Every change of the old database is in the packed one.
    old->SetModified(false);
    // What is kept under the session's key (the Secure Mode passphrase, cached passphrases)
    // stays readable.
    fresh->TakeSessionKey(*old);
    if (secure) {
        fresh->PutPassphraseHolder(old->TakePassphraseHolder());
        old->GetMemoryStream()->Clear();
    }
    CloseDatabase(old);
    VNDB = fresh.release();
    VNDB->SetModified(true);

    const AnsiString tmp = TempDatabaseFileName(dbFile);
    if (fileExists(tmp))
        EraseFile(tmp, false);
    VNDB->SetFileName(tmp);

    dlg->AddLine("saving packed database...");
    dlg->TurnEvents(true);
    bool saved;
    if (secure) {
        // The encryption turns the event loop while gpg runs: a change made meanwhile may not be
        // in the file it writes, and stays marked for the next write.
        const quint64 changesBefore = VNDB->ChangeCount();
        AnsiString passphrase;
        saved = VNDB->MakeImageWhole()
            && SecureModeCrypto()->GetSecureModePassphrase(VNDB, passphrase)
            && SecureModeCrypto()->EncryptDatabase(VNDB, passphrase);
        WipeString(passphrase);
        // A failed encryption leaves this session's changes to Commit.
        if (saved && VNDB->ChangeCount() == changesBefore)
            VNDB->SetModified(false);
    } else {
        saved = VNDB->Save(AnsiString());
        if (!saved)
            ShowMessageDlg(MainForm(),
                "I failed to save packed database. I'm keeping the original!  \nThe exception "
                "reported was: \n"
                    + VNDB->ExceptionMessage(),
                mtError, mbOK);
    }
    saved = saved && fileExists(tmp);
    dlg->AppendToLastLine(saved ? "ok" : "FAILED");

    bool replaced = false;
    bool wiped = true;
    if (saved) {
        if (fileExists(dbFile)) {
            dlg->AddLine("wiping original...");
            dlg->TurnEvents(true);
            replaced = replaceDatabaseFile(dlg, tmp, dbFile, wiped);
        } else {
            replaced = ::rename(tmp.constData(), dbFile.constData()) == 0
                && SyncDirectoryOf(dbFile);
        }
    }
    VNDB->SetFileName(dbFile);
    // The packed database goes on writing each change as the old one did (a change made since
    // its file was written is asked to be written now).
    VNDB->SetWriteBehind(writeBehind);
    // Until the packed file is the database file, the image counts as unsaved, so the end of
    // the session writes it.
    if (!replaced)
        VNDB->SetModified(true);
    dlg->AddLine("done");
    if (fileExists(dbFile))
        dlg->AddLine("OK");
    // Only now is the packed database the file on disk, as the log says.
    if (replaced && wiped && dlg->Failures == 0)
        dlg->info->setText(QStringLiteral("Success!"));
    else
        dlg->info->clear();
    return true;
}

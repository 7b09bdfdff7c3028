/*
 * Remembers key passphrases for a limited time, so that the user needn't type them for each
 * message. An entry holds its passphrase only in encrypted form, under the database's session key,
 * which is fetched for each use and wiped again. Entries are found by the key text they were added
 * under or by the fingerprint gpg gives for it. Add, Lookup and Purge stop the timer while they
 * work, so that no purge starts in the middle of them, and it runs on only while there are entries
 * to watch.
 */
#include "pgpcache.h"

#include "gpg.h"
#include "gpg2.h"

#include "shell/utility.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

// Null until it is set elsewhere, so code that uses it tests it first.
TPGPPassphraseCache *PassphraseCache = nullptr;

namespace {

std::function<qint64()> &clockFn()
{
    static std::function<qint64()> f;
    return f;
}

// The program database's per-session key (record session/key); empty without a database. The
// caller wipes it after use.
AnsiString sessionKey()
{
    AnsiString key;
    // A failed read may have left something in key; clearing it makes empty the one sign of
    // failure for the callers.
    if (VNDB && !VNDB->GetSessionKey(key))
        key.clear();
    return key;
}

AnsiString colonField(const AnsiString &record, int n)
{
    const QList<QByteArray> f = record.split(':');
    return n < f.size() ? f[n] : AnsiString();
}

} // namespace

// Lists the secret keys that match the text and reads the fingerprint from the records. The result
// is 40 upper-case hex digits or empty; with an empty one, a cache entry can be matched by its key
// text alone.
AnsiString PGPSecretKeyFingerprint(const AnsiString &keyText)
{
    const AnsiString id = Trim(keyText);
    // Asked quietly: a text gpg can't be given, or no gpg at all, simply names no key here (the
    // operation that uses the key says so).
    if (!GPGValidKeyId(id) || ::access(GPGExePath().constData(), X_OK) != 0)
        return "";
    GPGCommand cmd
        = GPGCommandLine("listsecretkeyswithcolons", GPGTemplates::listsecretkeyswithcolons);
    cmd.args.append(id);
    TGPGConsole gpg(nullptr);
    StringList records;
    gpg.RunLines(cmd, records);
    AnsiString found;
    int keys = 0;
    for (int i = 0; i < records.Count(); ++i) {
        if (!records[i].startsWith("sec:"))
            continue;
        // Counted so that an ambiguous text can be turned down: with two "sec:" records, found
        // holds the second fingerprint, but the result is empty.
        ++keys;
        // The key's own fingerprint is the record right after it; a subkey's comes later.
        if (i + 1 < records.Count() && records[i + 1].startsWith("fpr:"))
            found = AnsiUpperCase(colonField(records[i + 1], 9));
    }
    const bool hex = found.size() == 40
        && std::all_of(found.begin(), found.end(), [](char c) { return std::isxdigit(uchar(c)); });
    // A text that names several keys can't say which one gpg would use.
    return keys == 1 && hex ? found : AnsiString();
}

void PGPCacheSetClock(std::function<qint64()> clock)
{
    clockFn() = std::move(clock);
}

qint64 PGPCacheNow()
{
    if (clockFn())
        return clockFn()();
    // Milliseconds since the first call, not the time of day, so setting the system clock neither
    // lengthens nor shortens an entry's life.
    static QElapsedTimer since = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return since.elapsed();
}

TPGPPassphrase::TPGPPassphrase(const AnsiString &keyId, int minutes, const AnsiString &passphrase)
    : m_keyId(keyId)
{
    AnsiString key = sessionKey();
    // Without a session key or a passphrase the stream stays empty, and Add takes that as the sign
    // to drop the entry.
    if (!key.isEmpty() && !passphrase.isEmpty())
        GPGEncryptStringToStream(key, passphrase, m_stream);
    WipeString(key);
    SetExpiry(minutes);
}

TPGPPassphrase::~TPGPPassphrase()
{
    WipeString(m_stream);
}

void TPGPPassphrase::SetExpiry(int minutes)
{
    m_start = PGPCacheNow();
    // Widened before multiplying, since an int would overflow above 35791 minutes. Five minutes
    // set at clock 1000 expire at 301000.
    m_expiry = m_start + qint64(minutes) * 60000;
}

bool TPGPPassphrase::Expired() const
{
    return PGPCacheNow() >= m_expiry;
}

TPGPPassphraseCache::TPGPPassphraseCache()
    : m_timer(new QTimer(this))
{
    m_timer->setInterval(10000);
    connect(m_timer, &QTimer::timeout, this, &TPGPPassphraseCache::Purge);
}

TPGPPassphraseCache::~TPGPPassphraseCache()
{
    Clear();
}

int TPGPPassphraseCache::cacheMinutes()
{
    // Read anew on each call, so a changed setting applies from the next Add or successful Lookup;
    // other entries keep the expiry they have.
    return ReadGroupInt(GRP_PGP, "cacheminutes");
}

bool TPGPPassphraseCache::TimerActive() const
{
    return m_timer->isActive();
}

// Takes over the caller's passphrase: unless it is empty it is wiped on return, whether or not it
// was cached. Entries for the same key aren't looked for, so the caller removes the old one first.
void TPGPPassphraseCache::Add(const AnsiString &keyId, AnsiString &passphrase)
{
    if (passphrase.isEmpty())
        return;
    const int minutes = cacheMinutes();
    if (minutes > 0) {
        m_timer->stop();
        auto *entry = new TPGPPassphrase(keyId, minutes, passphrase);
        if (entry->Stream().isEmpty()) {
            delete entry; // an entry that could never give the passphrase back
        } else {
            entry->SetFingerprint(PGPSecretKeyFingerprint(keyId));
            m_entries.append(entry);
        }
        if (!m_entries.isEmpty())
            m_timer->start();
    }
    WipeString(passphrase);
}

bool TPGPPassphraseCache::belongs(int index, const AnsiString &keyId, const AnsiString &fpr) const
{
    const TPGPPassphrase *e = m_entries[index];
    // An empty fingerprint must not count as a match, or all entries whose key gpg couldn't name
    // would seem to be the same key.
    return e->KeyID() == keyId || (!fpr.isEmpty() && e->Fingerprint() == fpr);
}

namespace {

// The fingerprint of a key text, asked of gpg only once, and only when an entry added under
// another text could belong to the same key.
class LazyFingerprint {
public:
    explicit LazyFingerprint(const AnsiString &keyId)
        : m_keyId(keyId)
    {
    }
    AnsiString For(const TPGPPassphrase &e)
    {
        // An equal text already decides the match, and an entry without a fingerprint can't match
        // by one, so in both cases gpg needn't be run.
        if (e.KeyID() == m_keyId || e.Fingerprint().isEmpty())
            return AnsiString();
        // The optional keeps "not asked yet" apart from "asked, no fingerprint", so an empty
        // answer doesn't start gpg again for each further entry.
        if (!m_fpr)
            m_fpr = PGPSecretKeyFingerprint(m_keyId);
        return *m_fpr;
    }

private:
    AnsiString m_keyId;
    std::optional<AnsiString> m_fpr;
};

} // namespace

bool TPGPPassphraseCache::Lookup(const AnsiString &keyId, AnsiString &passphrase)
{
    const bool wasRunning = m_timer->isActive();
    m_timer->stop();
    // Emptied first, so that text left in it by the caller can't pass for a decrypted passphrase
    // in the test below.
    WipeString(passphrase);
    bool found = false;
    LazyFingerprint fpr(keyId);
    for (int i = 0; i < m_entries.size(); ++i) {
        TPGPPassphrase *e = m_entries[i];
        if (!belongs(i, keyId, fpr.For(*e)))
            continue;
        if (!e->Stream().isEmpty()) {
            AnsiString key = sessionKey();
            if (!key.isEmpty())
                GPGDecryptStreamToString(key, e->Stream(), passphrase);
            WipeString(key);
        }
        found = !passphrase.isEmpty();
        // Each successful use starts the lifetime afresh. The first matching entry ends the
        // search, even if it couldn't be decrypted.
        if (found)
            e->SetExpiry(cacheMinutes());
        break;
    }
    if (wasRunning)
        m_timer->start();
    return found;
}

void TPGPPassphraseCache::Remove(const AnsiString &keyId)
{
    LazyFingerprint fpr(keyId);
    // Runs backwards, because takeAt moves up the entries behind the one taken, and those have
    // been checked already.
    for (int i = int(m_entries.size()) - 1; i >= 0; --i) {
        if (belongs(i, keyId, fpr.For(*m_entries[i])))
            delete m_entries.takeAt(i);
    }
    if (m_entries.isEmpty())
        m_timer->stop();
}

TPGPPassphrase *TPGPPassphraseCache::At(int index) const
{
    if (index < 0 || index >= m_entries.size())
        return nullptr;
    return m_entries[index];
}

void TPGPPassphraseCache::Clear()
{
    m_timer->stop();
    // Deleting an entry also wipes its stream; the list is cleared afterwards so that no dangling
    // pointers stay in it.
    qDeleteAll(m_entries);
    m_entries.clear();
}

void TPGPPassphraseCache::Purge()
{
    m_timer->stop();
    // The index moves on only past an entry that stays. When entry 0 is taken out, the former
    // entry 1 becomes 0 and is checked next.
    for (int i = 0; i < m_entries.size();) {
        if (m_entries[i]->Expired())
            delete m_entries.takeAt(i);
        else
            ++i;
    }
    // An empty cache leaves the timer off until Add starts it again.
    if (!m_entries.isEmpty())
        m_timer->start();
}

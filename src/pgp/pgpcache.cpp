#include "pgpcache.h"

#include "gpg2.h"

#include "shell/utility.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <QElapsedTimer>
#include <QTimer>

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
    if (VNDB && !VNDB->GetSessionKey(key))
        key.clear();
    return key;
}

} // namespace

void PGPCacheSetClock(std::function<qint64()> clock)
{
    clockFn() = std::move(clock);
}

qint64 PGPCacheNow()
{
    if (clockFn())
        return clockFn()();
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
    return ReadGroupInt(GRP_PGP, "cacheminutes");
}

bool TPGPPassphraseCache::TimerActive() const
{
    return m_timer->isActive();
}

void TPGPPassphraseCache::Add(const AnsiString &keyId, AnsiString &passphrase)
{
    if (passphrase.isEmpty())
        return;
    const int minutes = cacheMinutes();
    if (minutes > 0) {
        m_timer->stop();
        auto *entry = new TPGPPassphrase(keyId, minutes, passphrase);
        if (entry->Stream().isEmpty())
            delete entry; // an entry that could never give the passphrase back
        else
            m_entries.append(entry);
        if (!m_entries.isEmpty())
            m_timer->start();
    }
    WipeString(passphrase);
}

bool TPGPPassphraseCache::Lookup(const AnsiString &keyId, AnsiString &passphrase)
{
    const bool wasRunning = m_timer->isActive();
    m_timer->stop();
    WipeString(passphrase);
    bool found = false;
    for (TPGPPassphrase *e : m_entries) {
        if (e->KeyID() != keyId)
            continue;
        if (!e->Stream().isEmpty()) {
            AnsiString key = sessionKey();
            if (!key.isEmpty())
                GPGDecryptStreamToString(key, e->Stream(), passphrase);
            WipeString(key);
        }
        found = !passphrase.isEmpty();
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
    for (int i = int(m_entries.size()) - 1; i >= 0; --i) {
        if (m_entries[i]->KeyID() == keyId)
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
    qDeleteAll(m_entries);
    m_entries.clear();
}

void TPGPPassphraseCache::Purge()
{
    m_timer->stop();
    for (int i = 0; i < m_entries.size();) {
        if (m_entries[i]->Expired())
            delete m_entries.takeAt(i);
        else
            ++i;
    }
    if (!m_entries.isEmpty())
        m_timer->start();
}

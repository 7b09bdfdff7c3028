#pragma once

// Passphrases kept for a few minutes, keyed by the key id they unlock. A cached passphrase is
// never held in the clear: each entry holds it encrypted by gpg under the program database's
// per-session key (VNDB, record session/key) and is decrypted only when looked up. Lifetimes
// run on a monotonic clock.

#include "platform/text/ansistring.h"

#include <QList>
#include <QObject>

#include <functional>

class QTimer;

// Milliseconds on a monotonic clock; tests replace it.
void PGPCacheSetClock(std::function<qint64()> clock);
qint64 PGPCacheNow();

class TPGPPassphrase {
public:
    TPGPPassphrase(const AnsiString &keyId, int minutes, const AnsiString &passphrase);
    ~TPGPPassphrase();
    TPGPPassphrase(const TPGPPassphrase &) = delete;
    TPGPPassphrase &operator=(const TPGPPassphrase &) = delete;

    void SetExpiry(int minutes);
    bool Expired() const;

    const AnsiString &KeyID() const { return m_keyId; }
    const QByteArray &Stream() const { return m_stream; }
    qint64 StartTick() const { return m_start; }
    qint64 ExpiryTick() const { return m_expiry; }

private:
    AnsiString m_keyId;
    QByteArray m_stream; // gpg's encryption of the passphrase under the session key
    qint64 m_start = 0;
    qint64 m_expiry = 0;
};

class TPGPPassphraseCache : public QObject {
    Q_OBJECT
public:
    TPGPPassphraseCache();
    ~TPGPPassphraseCache() override;

    // Takes the passphrase over: the caller's text is wiped and empty afterwards. Nothing is kept
    // when `cacheminutes` is 0 or the passphrase cannot be encrypted.
    void Add(const AnsiString &keyId, AnsiString &passphrase);
    // The first entry for the key id (exact match); its lifetime starts anew. An entry that
    // yields no passphrase is a miss.
    bool Lookup(const AnsiString &keyId, AnsiString &passphrase);
    // Drops every entry for the key id (after gpg refused the passphrase).
    void Remove(const AnsiString &keyId);
    TPGPPassphrase *At(int index) const;
    int Count() const { return int(m_entries.size()); }
    void Clear();
    void Purge();
    bool TimerActive() const;

private:
    static int cacheMinutes();

    QTimer *m_timer;
    QList<TPGPPassphrase *> m_entries;
};

// The program's one cache, created at start-up and deleted at exit.
extern TPGPPassphraseCache *PassphraseCache;

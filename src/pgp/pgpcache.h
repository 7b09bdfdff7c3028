#pragma once

// Passphrases kept for a few minutes, keyed by the key they unlock. A cached passphrase is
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

// The fingerprint (40 hex digits, upper case) of the one secret key that gpg lists for a key
// text (a short or long key id, a fingerprint, a user id); "" when gpg lists none or more than
// one, or when the text could be read as an option. One key has one fingerprint whichever way
// a message names it.
AnsiString PGPSecretKeyFingerprint(const AnsiString &keyText);

class TPGPPassphrase {
public:
    TPGPPassphrase(const AnsiString &keyId, int minutes, const AnsiString &passphrase);
    ~TPGPPassphrase();
    TPGPPassphrase(const TPGPPassphrase &) = delete;
    TPGPPassphrase &operator=(const TPGPPassphrase &) = delete;

    void SetExpiry(int minutes);
    bool Expired() const;
    void SetFingerprint(const AnsiString &fingerprint) { m_fingerprint = fingerprint; }

    const AnsiString &KeyID() const { return m_keyId; }
    // The key the id named when the entry was added ("" when gpg named no single key).
    const AnsiString &Fingerprint() const { return m_fingerprint; }
    const QByteArray &Stream() const { return m_stream; }
    qint64 StartTick() const { return m_start; }
    qint64 ExpiryTick() const { return m_expiry; }

private:
    AnsiString m_keyId;
    AnsiString m_fingerprint;
    QByteArray m_stream; // gpg's encryption of the passphrase under the session key
    qint64 m_start = 0;
    qint64 m_expiry = 0;
};

class TPGPPassphraseCache : public QObject {
    Q_OBJECT
public:
    TPGPPassphraseCache();
    ~TPGPPassphraseCache() override;

    // An entry belongs to a key text when it was added under that very text, or under any text
    // that names the same secret key: a short id, a long id, the fingerprint or a user id of one
    // key all find it. A text that names no single secret key finds only its own entries.

    // Takes the passphrase over: the caller's text is wiped and empty afterwards. Nothing is kept
    // when `cacheminutes` is 0 or the passphrase cannot be encrypted.
    void Add(const AnsiString &keyId, AnsiString &passphrase);
    // The first entry of the key; its lifetime starts anew. An entry that yields no passphrase
    // is a miss.
    bool Lookup(const AnsiString &keyId, AnsiString &passphrase);
    // Drops every entry of the key (after gpg refused the passphrase).
    void Remove(const AnsiString &keyId);
    TPGPPassphrase *At(int index) const;
    int Count() const { return int(m_entries.size()); }
    void Clear();
    void Purge();
    bool TimerActive() const;

private:
    static int cacheMinutes();
    // The entry at index belongs to the key text, whose fingerprint is fpr.
    bool belongs(int index, const AnsiString &keyId, const AnsiString &fpr) const;

    QTimer *m_timer;
    QList<TPGPPassphrase *> m_entries;
};

// The program's one cache, created at start-up and deleted at exit.
extern TPGPPassphraseCache *PassphraseCache;

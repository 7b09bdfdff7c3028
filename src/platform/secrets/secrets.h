#pragma once

// Passwords kept in the user's records are stored protected: encrypted with AES-256-GCM under a
// per-user key. The key is kept by the desktop's Secret Service (GNOME Keyring, KWallet) where
// one runs, else in a key file readable by the user alone (mode 0600) outside the data
// directory; a copy of the data directory alone therefore never holds what opens the
// passwords. A protected value is the marker followed by the Base64 of nonce, cipher text and
// tag, so it holds no comma, quote or blank and passes through comma text unquoted. A value
// without the marker is an older plain value and is taken as it stands.

#include "platform/text/ansistring.h"

#include <QList>

inline constexpr const char *SECRET_MARKER = "vnsec1:";
inline constexpr int SECRET_KEY_BYTES = 32;

// The value carries the marker of the protected form.
bool IsProtectedSecret(const AnsiString &stored);

// Encrypts plain under the key in keyFile, creating the key file (0600, fresh random key) when
// it does not exist yet. An empty plain text gives an empty stored value. False, with error,
// when the key cannot be read or made; stored is then left empty, never plain.
bool ProtectSecret(const AnsiString &keyFile, const AnsiString &plain, AnsiString &stored,
    AnsiString *error = nullptr);

// The plain text of a stored value. A value without the marker is plain already and is given
// back as it stands (true). A marked value that cannot be decrypted (no key file, another key,
// damaged text) gives false with error, and plain receives the value as it stands, so that a
// plain password that happens to begin with the marker still works.
bool UnprotectSecret(const AnsiString &keyFile, const AnsiString &stored, AnsiString &plain,
    AnsiString *error = nullptr);

// Overwrites the buffer with zero bytes and empties it.
void WipeSecret(AnsiString &text);

// ---- the key's places -------------------------------------------------------------------------

struct SecretKeyPlaces {
    AnsiString keyFile;             // used when no Secret Service runs (made when needed)
    QList<AnsiString> oldKeyFiles;  // key files of earlier versions: their values still read
};

// Protects plain under the Secret Service's key (made and stored there when it holds none),
// or, without a running service or when it refuses to keep a key, under places.keyFile. An
// empty plain text gives an empty stored value. False, with error, when no key can be had;
// stored is then left empty, never plain.
bool ProtectStoredSecret(const SecretKeyPlaces &places, const AnsiString &plain,
    AnsiString &stored, AnsiString *error = nullptr);
// The plain text of a stored value, trying the Secret Service's key, the key file and the old
// key files. A value without the marker is given back as it stands (true); a marked value no
// key opens gives false, with plain receiving the value as it stands.
bool UnprotectStoredSecret(const SecretKeyPlaces &places, const AnsiString &stored,
    AnsiString &plain, AnsiString *error = nullptr);

// ---- the Secret Service -----------------------------------------------------------------------

// On by default; tests switch it off so that nothing they do reaches the user's own keyring.
void SetSecretServiceEnabled(bool on);
// Enabled, a session bus is known, and a Secret Service provider runs on it (one is never
// started on demand).
bool SecretServiceRunning();

enum class SecretServiceResult { Found, Missing, Failed };
// The key's text as the service keeps it (one item of the default collection).
SecretServiceResult LookupServiceSecret(AnsiString &text, AnsiString *error = nullptr);
bool StoreServiceSecret(const AnsiString &text, AnsiString *error = nullptr);
// Removes the item; true when one was removed.
bool ClearServiceSecret();

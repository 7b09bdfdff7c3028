#pragma once

// Passwords kept in the user's records are stored protected: encrypted with AES-256-GCM under a
// per-user key that lives in a key file readable by the user alone (mode 0600). A protected
// value is the marker followed by the Base64 of nonce, cipher text and tag, so it holds no
// comma, quote or blank and passes through comma text unquoted. A value without the marker is
// an older plain value and is taken as it stands.

#include "platform/text/ansistring.h"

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

#include "platform/secrets/secrets.h"

#include <QtGlobal>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// The key, zeroed when it goes out of scope.
struct Key {
    unsigned char bytes[SECRET_KEY_BYTES];
    Key() { std::memset(bytes, 0, sizeof bytes); }
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void setError(AnsiString *error, const AnsiString &text)
{
    if (error)
        *error = text;
}

AnsiString errnoText(const AnsiString &file)
{
    return file + ": " + AnsiString(std::strerror(errno));
}

// Reads exactly the key's bytes from a regular file (symbolic links are not followed).
// 0 on success, else the errno value (ENOENT when there is no key file yet).
int readKey(const AnsiString &keyFile, Key &key, AnsiString *error)
{
    const int fd = ::open(keyFile.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int e = errno;
        setError(error, errnoText(keyFile));
        return e;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != SECRET_KEY_BYTES) {
        ::close(fd);
        setError(error, keyFile + ": not a key file");
        return EINVAL;
    }
    int got = 0;
    while (got < SECRET_KEY_BYTES) {
        const ssize_t n = ::read(fd, key.bytes + got, size_t(SECRET_KEY_BYTES - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EINVAL;
            ::close(fd);
            setError(error, keyFile + ": the key file is damaged");
            return e;
        }
        got += int(n);
    }
    ::close(fd);
    return 0;
}

bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A new key goes to a private temporary file first and is then linked to its name, so that a
// reader never sees half a key and two programs making a key at once end up sharing one.
bool createKey(const AnsiString &keyFile, Key &key, AnsiString *error)
{
    if (RAND_bytes(key.bytes, SECRET_KEY_BYTES) != 1) {
        setError(error, "no random bytes for a new key");
        return false;
    }
    AnsiString tmpl = keyFile + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // mode 0600
    if (fd < 0) {
        setError(error, errnoText(keyFile));
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    const bool written = writeAll(fd, key.bytes, SECRET_KEY_BYTES) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmpl.constData());
        errno = writeErrno;
        setError(error, errnoText(keyFile));
        return false;
    }
    const int linked = ::link(tmpl.constData(), keyFile.constData());
    const int linkErrno = errno;
    ::unlink(tmpl.constData());
    if (linked != 0) {
        if (linkErrno == EEXIST) // another writer was first: use its key
            return readKey(keyFile, key, error) == 0;
        errno = linkErrno;
        setError(error, errnoText(keyFile));
        return false;
    }
    // The new name reaches the disk with the directory.
    const qsizetype slash = keyFile.lastIndexOf('/');
    const AnsiString dir = slash > 0 ? keyFile.left(slash) : AnsiString(slash == 0 ? "/" : ".");
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Makes the folder of file, and each missing folder above it, private to the user (0700).
bool makePrivateParent(const AnsiString &file, AnsiString *error)
{
    const qsizetype slash = file.lastIndexOf('/');
    if (slash <= 0)
        return true;
    const AnsiString dir = file.left(slash);
    struct stat st { };
    if (::stat(dir.constData(), &st) == 0)
        return true;
    if (!makePrivateParent(dir, error))
        return false;
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        setError(error, errnoText(dir));
        return false;
    }
    return true;
}

AnsiString base64(const unsigned char *data, int size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), size).toBase64();
}

} // namespace

bool IsProtectedSecret(const AnsiString &stored)
{
    return stored.startsWith(SECRET_MARKER);
}

void WipeSecret(AnsiString &text)
{
    if (!text.isEmpty() && !text.isDetached())
        text.detach();
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), size_t(text.size()));
    text.clear();
}

namespace {

// Encrypts plain under key into the marked stored form.
bool protectWithKey(const Key &key, const AnsiString &plain, AnsiString &stored, AnsiString *error)
{
    const int n = int(plain.size());
    const qsizetype total = kNonceBytes + n + kTagBytes;
    QByteArray raw(total, '\0');
    auto *out = reinterpret_cast<unsigned char *>(raw.data());
    if (RAND_bytes(out, kNonceBytes) != 1) {
        setError(error, "no random bytes for a nonce");
        return false;
    }
    const auto *marker = reinterpret_cast<const unsigned char *>(SECRET_MARKER);
    const int markerLen = int(std::strlen(SECRET_MARKER));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes, out) == 1
        // The marker is bound to the cipher text as additional data.
        && EVP_EncryptUpdate(ctx, nullptr, &len, marker, markerLen) == 1
        && EVP_EncryptUpdate(ctx, out + kNonceBytes, &len,
               reinterpret_cast<const unsigned char *>(plain.constData()), n)
            == 1
        && len == n && EVP_EncryptFinal_ex(ctx, out + kNonceBytes + n, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        setError(error, "the password could not be encrypted");
        return false;
    }
    stored = AnsiString(SECRET_MARKER) + base64(out, int(total));
    return true;
}

// The nonce, cipher text and tag of a marked value; false when it is damaged.
bool decodeStored(const AnsiString &stored, QByteArray &raw, AnsiString *error)
{
    const int markerLen = int(std::strlen(SECRET_MARKER));
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        stored.mid(markerLen), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < kNonceBytes + kTagBytes) {
        setError(error, "the stored password is damaged");
        return false;
    }
    raw = decoded.decoded;
    return true;
}

// Decrypts the decoded value under key; false (plain untouched) when the key is not the one.
bool unprotectWithKey(const Key &key, const QByteArray &raw, AnsiString &plain)
{
    const auto *in = reinterpret_cast<const unsigned char *>(raw.constData());
    const int n = int(raw.size()) - kNonceBytes - kTagBytes;
    AnsiString out(n, '\0');
    unsigned char tag[kTagBytes];
    std::memcpy(tag, in + kNonceBytes + n, kTagBytes);
    const auto *marker = reinterpret_cast<const unsigned char *>(SECRET_MARKER);
    const int markerLen = int(std::strlen(SECRET_MARKER));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    unsigned char finalBlock[16];
    const bool ok = ctx
        && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes, in) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &len, marker, markerLen) == 1
        && EVP_DecryptUpdate(
               ctx, reinterpret_cast<unsigned char *>(out.data()), &len, in + kNonceBytes, n)
            == 1
        && len == n && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1
        && EVP_DecryptFinal_ex(ctx, finalBlock, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        WipeSecret(out);
        return false;
    }
    plain = std::move(out);
    return true;
}

// The key of the key file, made when there is none yet (with its folder when makeFolder).
bool keyFromFile(const AnsiString &keyFile, bool makeFolder, Key &key, AnsiString *error)
{
    if (keyFile.isEmpty()) {
        setError(error, "there is no place for the key file (no home directory)");
        return false;
    }
    const int r = readKey(keyFile, key, error);
    if (r == ENOENT)
        return (!makeFolder || makePrivateParent(keyFile, error)) && createKey(keyFile, key, error);
    return r == 0;
}

// The key kept by the Secret Service, made and stored there when create is set and there is
// none yet. False when the service does not answer or holds no key (error says which).
bool keyFromService(Key &key, bool create, AnsiString *error)
{
    AnsiString text, why;
    const SecretServiceResult found = LookupServiceSecret(text, &why);
    if (found == SecretServiceResult::Found) {
        QByteArray raw = QByteArray::fromBase64(text);
        WipeSecret(text);
        const bool whole = raw.size() == SECRET_KEY_BYTES;
        if (whole)
            std::memcpy(key.bytes, raw.constData(), SECRET_KEY_BYTES);
        WipeSecret(raw);
        if (!whole)
            setError(error, "the key in the desktop's keyring is damaged");
        return whole;
    }
    if (found == SecretServiceResult::Failed || !create) {
        setError(error, found == SecretServiceResult::Failed ? why : AnsiString("no key in the desktop's keyring"));
        return false;
    }
    if (RAND_bytes(key.bytes, SECRET_KEY_BYTES) != 1) {
        setError(error, "no random bytes for a new key");
        return false;
    }
    AnsiString encoded = base64(key.bytes, SECRET_KEY_BYTES);
    const bool stored = StoreServiceSecret(encoded, error);
    WipeSecret(encoded);
    return stored;
}

} // namespace

bool ProtectSecret(
    const AnsiString &keyFile, const AnsiString &plain, AnsiString &stored, AnsiString *error)
{
    stored.clear();
    if (plain.isEmpty())
        return true;
    Key key;
    return keyFromFile(keyFile, false, key, error) && protectWithKey(key, plain, stored, error);
}

bool ProtectStoredSecret(
    const SecretKeyPlaces &places, const AnsiString &plain, AnsiString &stored, AnsiString *error)
{
    stored.clear();
    if (plain.isEmpty())
        return true;
    Key key;
    AnsiString why;
    if (SecretServiceRunning()) {
        if (keyFromService(key, true, &why))
            return protectWithKey(key, plain, stored, error);
        // The keyring refused (locked, no default collection): the key file still protects
        // the value outside the data directory.
        qWarning("vno: the desktop's keyring cannot keep the password key (%s); using %s",
            why.constData(), places.keyFile.constData());
    }
    return keyFromFile(places.keyFile, true, key, error) && protectWithKey(key, plain, stored, error);
}

namespace {

// Tries the Secret Service's key (when asked and one runs), then each key file in turn.
bool unprotectWithKeys(bool service, const QList<AnsiString> &keyFiles, const AnsiString &stored,
    AnsiString &plain, AnsiString *error)
{
    plain = stored;
    if (!IsProtectedSecret(stored))
        return true;
    QByteArray raw;
    if (!decodeStored(stored, raw, error))
        return false;
    Key key;
    if (service && SecretServiceRunning() && keyFromService(key, false, nullptr)
        && unprotectWithKey(key, raw, plain))
        return true;
    AnsiString why = "no key to decrypt the stored password";
    for (const AnsiString &file : keyFiles) {
        Key fileKey;
        if (file.isEmpty() || readKey(file, fileKey, &why) != 0)
            continue;
        if (unprotectWithKey(fileKey, raw, plain))
            return true;
        why = "the stored password cannot be decrypted with " + file;
    }
    setError(error, why);
    return false;
}

} // namespace

bool UnprotectSecret(
    const AnsiString &keyFile, const AnsiString &stored, AnsiString &plain, AnsiString *error)
{
    return unprotectWithKeys(false, { keyFile }, stored, plain, error);
}

bool UnprotectStoredSecret(
    const SecretKeyPlaces &places, const AnsiString &stored, AnsiString &plain, AnsiString *error)
{
    // Every key that may have protected it: the keyring's, the key file's, older key files'.
    return unprotectWithKeys(true, QList<AnsiString> { places.keyFile } + places.oldKeyFiles,
        stored, plain, error);
}

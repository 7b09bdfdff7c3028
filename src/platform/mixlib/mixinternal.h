#pragma once

// The library's inner parts, shared by its units, its tests, its benchmark and its fuzz target.
// Bytes are held in std::string; nothing here depends on Qt.

#include "mixlib.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_pkey_st;

namespace mixlib {

using Bytes = std::string;

// Text helpers of the file readers: white space trimmed at both ends; ASCII lower case.
std::string Trim(const std::string &s);
std::string Lower(std::string s);

// ---- sizes of the packet format ----
constexpr int kSectionLen = 512;
constexpr int kSections = 20;
constexpr int kHeaderLen = kSectionLen * kSections; // 10240
constexpr int kBodyLen = 10240;
constexpr int kPacketLen = kHeaderLen + kBodyLen;   // 20480
constexpr int kChunkData = MIX_PACKET_DATA;          // kBodyLen - 4: 10236
constexpr int kEncPartLen = 328;
constexpr int kMaxChainNames = 20;
constexpr int kMaxRemailers = 99;
constexpr int kMaxChunks = MIX_MAX_PACKETS;
constexpr int kMaxPayload = kMaxChunks * kChunkData;   // 2610180
static_assert(kChunkData == kBodyLen - 4);

// ---- clock ----
// Seconds since the epoch; tests pin it so that dated keys and statistics stay usable.
std::time_t Now();
void SetClockForTesting(std::time_t t); // 0 returns to the real clock
long DayNumber(std::time_t t);          // whole days since 1970-01-01 UTC
// "YYYY-MM-DD" -> day number, nullopt when malformed.
std::optional<long> ParseDate(const std::string &s);

// ---- strong random source (OpenSSL's generator, reseeded with mouse entropy) ----
void RandomBytes(unsigned char *out, size_t n); // aborts only when OpenSSL's generator is broken
Bytes RandomBytes(size_t n);
int RandomNumber(int n);                        // uniform in 0..n-1; 0 when n <= 1
int MouseEvent(uint32_t msg, uint32_t wparam, uint32_t lparam); // percentage filled
void SeedFromFile(const std::string &path);     // mixes in mixrand.bin when present
bool SaveSeedFile(const std::string &path);
void ResetEntropyCount(bool full);

// ---- primitives ----
Bytes Md5(const Bytes &data);
Bytes HmacSha256(const Bytes &key, const Bytes &data);
// 3DES-EDE-CBC without padding (data length a multiple of 8).
Bytes Des3Cbc(const Bytes &key24, const Bytes &iv8, const Bytes &data, bool encrypt);
// AES-256-CTR with a whole 128-bit big-endian counter block.
Bytes AesCtr(const Bytes &key32, const Bytes &iv16, const Bytes &data);
Bytes Base64Encode(const Bytes &data); // one line, no breaks
std::optional<Bytes> Base64Decode(std::string_view text); // ignores line breaks and blanks
void Wipe(Bytes &b);

// An RSA public key taken from a keyring blob, checked whole when it is read. Its OpenSSL form
// is made at its first use: of a key file of a thousand remailers only a chain's keys are used.
struct RsaImport;
struct RsaPublic
{
    int bits = 0;
    int modulusLen = 0; // bytes of RSA output
    std::shared_ptr<RsaImport> import; // shared by the copies of one key
    std::shared_ptr<evp_pkey_st> Pkey() const; // null when OpenSSL refuses the key
};
// RSAES-PKCS1-v1_5; nullopt on failure. The result has the modulus's byte length.
std::optional<Bytes> RsaEncrypt(const RsaPublic &key, const Bytes &plain);

// ---- remailer data ----
struct KeyInfo
{
    std::string name;
    std::string address;
    std::string keyid; // lowercase hex
    std::string version;
    std::string flags;
    long created = -1;  // day numbers, -1 when absent
    long expires = -1;
    RsaPublic key;
    int blobLen = 0;    // 258 for the legacy format
    bool middleman() const { return flags.find('M') != std::string::npos; }
    bool compress() const { return flags.find('C') != std::string::npos; }
    bool posts() const { return flags.find('N') != std::string::npos; }
    bool large() const { return blobLen != 258; }
    int sections() const { return large() ? 2 : 1; }
};

// A remailer of a key file whose key the packets cannot use, and why.
struct LeftOutKey
{
    enum Why { Malformed, OtherVersion, Expired, NotYetValid, NoKeyBlock, BadKeyBlock, OldLargeKey };
    std::string name;
    Why why = Malformed;
    long day = -1;      // the day of expiry (Expired), the first valid day (NotYetValid)
    std::string detail; // the field at fault (Malformed), the version (OtherVersion)
    // Why, as the end of a sentence: "its key expired on 2026-03-01".
    std::string Text() const;
};
// What was read of a key file: the usable keys, and the remailers it names that have none (one
// entry a name, in file order, none for a name that has a usable key too).
struct PubringKeys
{
    std::vector<KeyInfo> keys;
    std::vector<LeftOutKey> leftOut;
    // The entry of a name (compared without regard to case), null when it was not left out.
    const LeftOutKey *LeftOut(const std::string &name) const;
};
// Reads pubring.mix text as the network's client reads it: the remailers with a usable key on day
// `today` (expired keys and keys from the future left out), at most 99, duplicates of a name and
// address reduced to one. A capability line is name, address, key ID, version, then flags and up
// to two dates (version and flags of at most 127 characters each); fields after them are
// ignored, but a date after an ignored field, or a field shaped like a date that is none, makes
// the line malformed. A key block is closed by its end line within 200 lines, or by the end of
// the text when it is the last block.
PubringKeys ReadPubring(const std::string &text, long today);
std::vector<KeyInfo> ParsePubring(const std::string &text, long today); // ReadPubring's keys
// "YYYY-MM-DD" of a day number.
std::string FormatDate(long day);
// Decodes one key blob and checks it against its ID; nullopt when it does not fit.
std::optional<RsaPublic> DecodeKeyBlob(const Bytes &blob, const std::string &keyid);

struct Stats
{
    std::string name;
    int latency = 0;     // seconds
    int reliability = 0; // percent x 100
};
struct MlistData
{
    std::vector<Stats> stats;
    std::vector<std::pair<std::string, std::string>> broken; // type II pairs; "*" for any
};
MlistData ParseMlist(const std::string &text);

// starex.txt: one remailer name per line, compared without regard to case.
std::set<std::string> ParseStarex(const std::string &text);

// ---- random choice of remailers ----
struct SelectParams
{
    int minRel = 9800;      // intermediate hops, percent x 100
    int relFinal = 9900;    // exit
    int minLat = 5 * 60;    // seconds
    int maxLat = 36 * 3600;
    int distance = 2;
};

struct Directory
{
    std::vector<KeyInfo> keys;
    MlistData mlist;
    std::set<std::string> starex; // lower case
    SelectParams params;
    const KeyInfo *Find(const std::string &name) const; // exact name, else without regard to case
    const Stats *FindStats(const std::string &name) const;
};

// Splits a chain text ("a,*,b") into names; trims blanks. Empty names are refused.
bool SplitChain(const std::string &chain, std::vector<std::string> &out, std::string &error);

// Fills the "*" entries of `chain` (the exit position must already be settled by the caller
// when exitFixed is true). post: the exit must post. Returns false with an error text when a
// position has no eligible remailer.
bool FillChain(const Directory &dir, std::vector<std::string> &chain, bool post, std::string &error);
// The exit alone, for a chain whose last entry is "*".
bool PickExit(const Directory &dir, std::vector<std::string> &chain, bool post, std::string &error);

// ---- payload and packets ----
struct Payload
{
    std::vector<Bytes> destinations; // each at most 80 bytes
    std::vector<Bytes> headers;      // each at most 80 bytes
    Bytes userData;
};
// The destination entries (each at most 80 bytes) a To: value becomes: the value itself when it
// fits one entry, else its addresses packed into entries, joined by ", " within one. The exit
// writes the entries of every To: field as its one To: line, joined by "," alone.
bool PackDestinations(const std::string &value, std::vector<Bytes> &out, std::string &error);
// Splits a message (header lines, an empty line, the body; LF or CR LF) into the fields of the
// payload. type: 1 mail, 2 post.
bool BuildPayload(const Bytes &message, int type, Payload &out, std::string &error);
// The payload's bytes; compresses the user data when asked and it is longer than one chunk.
Bytes EncodePayload(const Payload &p, bool compress);
Bytes Gzip(const Bytes &data); // gzip header + raw deflate, no trailer

struct Hop
{
    const KeyInfo *key;
};

struct ExitInfo
{
    int type = 1;         // 1 complete, 2 partial
    int chunkNo = 1;      // from 1
    int chunkCount = 1;
    Bytes messageId;      // 16 bytes
    Bytes packetId;       // 16 bytes, shared by copies
};

// Builds one 20480-byte packet for the hops (travel order) with the 10240-byte body.
bool BuildPacket(const std::vector<const KeyInfo *> &hops, const Bytes &body, const ExitInfo &exit,
                 Bytes &packet, std::string &error);
// Header sections the chain needs; an error text when it does not fit into one packet.
bool CheckBudget(const std::vector<const KeyInfo *> &hops, std::string &error);

// The armoured packet text, from "-----BEGIN REMAILER MESSAGE-----" to the END line.
std::string Armour(const Bytes &packet);

// ---- the whole encryption, as mix_encrypt does it ----
struct Packet
{
    std::string entryAddress;
    std::vector<std::string> chain; // names, travel order
    Bytes data;                     // 20480 bytes
    int copy = 0;                   // which copy of the message, from 0
};
bool Encrypt(const Directory &dir, int type, const Bytes &message, const std::string &chain,
             int copies, std::vector<Packet> &out, std::string &error);
// The rule for a chain and its packets: more than one packet (chunks of the message, or copies)
// need a random remailer before the exit when the chain has several remailers, else every packet
// would take the one route. False with the reason.
bool ChainCarriesPackets(const std::vector<std::string> &chain, size_t chunks, int copies, std::string &error);
// Its reason.
constexpr const char *kSeveralPacketsText = "Several packets need at least one random remailer (*) before the exit.";
// What Encrypt would ask of the message before it makes a packet, asked without making one: the
// route, the payload, the packets of one copy (chunks) and the rule above. No random remailer is
// chosen; for a random exit the data is taken as packed when any exit could pack it, so a
// refusal here is a refusal of Encrypt whatever it chooses. False with Encrypt's reason.
bool PlanPackets(const Directory &dir, int type, const Bytes &message, const std::string &chain, int copies,
                 size_t &chunks, std::string &error);

// Loads pubring.mix, mlist.txt and starex.txt from a data directory (ending with '/'); a file
// that cannot be read counts as empty.
Directory LoadDirectory(const std::string &mixdir);
// The same, kept between packets: read and parsed again only when one of the three files
// changed (or came or went), the directory is another one, or the day changed (which decides
// the keys that are valid). Null when one of them cannot be read, with a text that names the
// file in error; a missing file is no error (it holds nothing).
std::shared_ptr<const Directory> CachedDirectory(const std::string &mixdir, std::string &error);
// The keys of CachedDirectory alone, from the same keeping: what the packets can use of a key
// file (path) is what the program's chain check accepts. Null after a read error, whose text
// (the system's, or that the file is too large) goes to error; a missing file has no keys.
std::shared_ptr<const std::vector<KeyInfo>> CachedKeys(const std::string &path, std::string &error);
// The same reading with the remailers it left out.
std::shared_ptr<const PubringKeys> CachedKeyReading(const std::string &path, std::string &error);

constexpr size_t kMaxDataFileSize = MIX_MAX_FILE_SIZE;
// A remailer data file whole into out, whose memory is used again; false with the system's text
// in error when it cannot be opened or read, or "The file is too large." when it holds more than
// kMaxDataFileSize bytes (nothing of it is then read).
bool ReadDataFile(const std::string &path, std::string &out, std::string &error);

// The file's bytes, at most limit of them; empty when it cannot be opened or read.
std::string ReadFileText(const std::string &path, size_t limit = kMaxDataFileSize);
// The same into out, whose memory is used again; false when the file cannot be opened or read
// (out then holds what was read before the failure, and errorNumber, when given, the reason).
bool ReadFileInto(const std::string &path, std::string &out, size_t limit = kMaxDataFileSize,
                  int *errorNumber = nullptr);

// Called with a buffer's memory just before it goes back to the allocator (tests check the wipe).
using ReleaseSeam = void (*)(const unsigned char *data, size_t size);
void SetBufferReleaseSeam(ReleaseSeam seam);

} // namespace mixlib

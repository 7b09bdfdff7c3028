#pragma once

// The remailer side of the packet format, written for the tests: remailer keys, a pubring.mix and
// mlist.txt for them, and a decoder that peels one hop of a packet as a remailer does.

#include "platform/mixlib/mixinternal.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace mixtest {

using mixlib::Bytes;

struct SimRemailer
{
    std::string name;
    std::string address;
    std::string flags;   // capability flags, e.g. "CNm"
    int bits = 1024;
    std::shared_ptr<evp_pkey_st> key; // private key
    std::string keyid;   // lowercase hex
    Bytes blob;          // the keyring blob
    long created = -1;   // day numbers for the capability line, -1 to leave out
    long expires = -1;
    std::string latency = "20:00";
    std::string uptime = "100.00%";
};

// Private keys made once and cached in the build tree (4096-bit generation is slow); `index`
// picks one of the cached keys of that size.
std::shared_ptr<evp_pkey_st> TestKey(int bits, int index);

SimRemailer MakeRemailer(const std::string &name, int bits, int keyIndex, const std::string &flags);
// 1024-bit remailers r1, r2, ... with the given capability flags, each on its own cached key.
std::vector<SimRemailer> MakeNetwork(std::initializer_list<const char *> flags);

std::string PubringText(const std::vector<SimRemailer> &net);
std::string MlistText(const std::vector<SimRemailer> &net, const std::vector<std::pair<std::string, std::string>> &broken = {});
// mlist.txt stats line with the exact columns of the statistics pages.
std::string StatsLine(const std::string &name, const std::string &latency, const std::string &uptime);

struct HopResult
{
    bool ok = false;
    std::string error;
    int type = -1;           // 0 intermediate, 1 final, 2 final partial
    std::string remailer;    // who peeled it
    Bytes packetId;
    std::string nextAddress; // type 0
    Bytes nextPacket;        // type 0: the packet forwarded
    Bytes body;              // type 1/2: the decrypted body
    int chunkNo = 0, chunkCount = 0;
    Bytes messageId;
    int daysBack = -1;       // timestamp's distance from today
};

// Peels one hop as the remailer owning the key the packet names.
HopResult PeelHop(const std::vector<SimRemailer> &net, const Bytes &packet);
// Peels a packet hop by hop (at most 20) until a hop fails or one delivers it; route gets the
// names of the remailers that peeled it ("r1,r2"). The result is that of the last hop.
HopResult PeelToExit(const std::vector<SimRemailer> &net, Bytes packet, std::string &route);

struct PoolFile
{
    std::string from, to;
    Bytes packet;
    std::string error;
};
// Reads a packet file as written to the pool and checks its exact layout.
PoolFile ParsePoolFile(const std::string &text);

struct Delivered
{
    std::vector<std::string> destinations; // each field up to its first NUL
    std::vector<std::string> headers;
    std::vector<Bytes> destinationFields; // the 80-byte fields as they arrived
    std::vector<Bytes> headerFields;
    Bytes userData;
    bool compressed = false;
};
// The exit's reassembly: chunks in order (each a decrypted body), decompression, payload fields.
bool Reassemble(const std::vector<Bytes> &bodies, Delivered &out, std::string &error);
// The message an exit remailer writes from what it reassembled: its own From:, the
// destinations as To:, each header-line field as a header line, then the pasted "##" block's
// lines, and the text. With unfold, as real exits do, the folded lines of every field
// (header-line fields and the pasted block's alike) are joined into one line, and the
// destinations make one To: line, joined by "," without a blank.
std::string AsTheExitWritesIt(const Delivered &d, bool unfold = false);

} // namespace mixtest

// pubring.asc, the remailers' OpenPGP keys, as a download takes it in: it replaces the file we
// have only when every armour block is complete and its checksum matches. The input is read as
// a page; it is also wrapped, as key data, in a correct armour block, which must then pass, and
// fail again once its checksum or its end line is damaged.

#include "fuzzenv.h"
#include "platform/mixlib/mixinternal.h"
#include "remailer/mixfiles.h"

#include <string>

using fuzzenv::check;

namespace {

const char kBegin[] = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
const char kEnd[] = "-----END PGP PUBLIC KEY BLOCK-----";

bool whole(const StringList &lines)
{
    return RemailerFileIsWhole("pubring.asc", lines);
}

// RFC 4880's CRC-24, written out here as the reference the check is held to.
quint32 crc24(const std::string &data)
{
    quint32 crc = 0xB704CE;
    for (unsigned char c : data) {
        crc ^= quint32(c) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

std::string checksumLine(quint32 crc)
{
    std::string sum;
    sum += char((crc >> 16) & 0xFF);
    sum += char((crc >> 8) & 0xFF);
    sum += char(crc & 0xFF);
    return "=" + mixlib::Base64Encode(sum);
}

void checkPage(const StringList &lines)
{
    if (!whole(lines))
        return;
    // A page cut inside its last block never passes.
    int last = -1;
    for (int i = 0; i < lines.Count(); ++i)
        if (Trim(lines[i]) == kBegin)
            last = i;
    check(last >= 0);
    int end = last + 1;
    while (end < lines.Count() && Trim(lines[end]) != kEnd)
        ++end;
    check(end < lines.Count());
    StringList cut;
    for (int i = 0; i < end; ++i)
        cut.Add(lines[i]);
    check(!whole(cut));
}

// The input as a key: armoured correctly it must pass, whatever the header line says.
void checkArmour(const QByteArray &input)
{
    const qsizetype split = input.indexOf('\n');
    AnsiString header = split < 0 ? AnsiString() : Trim(input.left(split));
    header.replace('\r', ' ');
    // A page with a NUL byte is never whole; the header line of a good page holds none.
    header.replace('\0', ' ');
    const std::string key(input.constData() + (split < 0 ? 0 : split + 1),
        size_t(input.size() - (split < 0 ? 0 : split + 1)));
    if (key.empty())
        return;
    const std::string b64 = mixlib::Base64Encode(key);

    StringList block;
    block.Add(kBegin);
    if (!header.isEmpty())
        block.Add("Comment: " + header);
    block.Add("");
    for (size_t at = 0; at < b64.size(); at += 64)
        block.Add(AnsiString(b64.substr(at, 64).c_str()));
    const int sumAt = block.Add(AnsiString(checksumLine(crc24(key)).c_str()));
    block.Add(kEnd);
    check(whole(block));

    StringList withoutSum = block;
    withoutSum.Delete(sumAt);
    check(whole(withoutSum));

    StringList badSum = block;
    badSum.Put(sumAt, AnsiString(checksumLine(crc24(key) ^ 1).c_str()));
    check(!whole(badSum));

    StringList cut = block;
    cut.Delete(cut.Count() - 1);
    check(!whole(cut));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzenv::bytes(data, size);
    StringList lines;
    lines.SetText(input);
    checkPage(lines);
    checkArmour(input);
    return 0;
}

// Header text comes from the editor, from replies and from pasted messages: declaring it for
// mail must stay within its bounds whatever it holds, leave no 8-bit byte in an unstructured
// field, and fold without changing the field's text.
//
// Input: byte 0 picks the field; the rest is its value.

#include "platform/text/addresslist.h"
#include "platform/text/mimetext.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const names[] = { "To", "From", "Subject", "Comments", "Content-Type",
        "Content-Disposition", "References", "Message-ID" };
    const std::string name = names[data[0] % (sizeof names / sizeof names[0])];
    const std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string encoded = mimetext::EncodeValue(name, value);
    if (name == "Subject" || name == "Comments")
        check(!mimetext::HasEightBit(encoded));
    const std::string field = name + ": " + encoded;
    std::vector<std::string> lines;
    if (mimetext::FoldEncodedField(field, lines)) {
        std::string joined;
        for (const std::string &l : lines) {
            check(l.size() <= mimetext::kMaxLine);
            joined += l;
        }
        // An address list may gain a blank after a comma; any other field folds unchanged.
        check(mimetext::IsAddressField(name) || joined == field);
    }
    // A list of addresses only reads back as itself once written as a header writes it.
    const addresslist::List list = addresslist::Read(value);
    if (list.Bad().empty()) {
        const std::string text = list.Text();
        const addresslist::List again = addresslist::Read(text);
        check(again.Text() == text && again.entries.size() == list.entries.size());
    }
    return 0;
}

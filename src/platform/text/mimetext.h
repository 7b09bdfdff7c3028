#pragma once

// 8-bit text declared for mail: the charset a cp1252 text is labelled with, header words with
// 8-bit bytes as RFC 2047 encoded words, and header fields folded into lines a server accepts.
// Plain C++ on bytes, so the packet library and the message units share the one rule.

#include <string>
#include <string_view>
#include <vector>

namespace mimetext {

// RFC 5322: a line holds at most 998 characters before its line end.
constexpr size_t kMaxLine = 998;
// RFC 2047: a line that holds an encoded word is at most 76 characters long.
constexpr size_t kEncodedLine = 76;

bool HasEightBit(std::string_view text);
// "windows-1252" when the text holds a byte 0x80-0x9F (the euro sign, curly quotes, dashes are
// control characters in ISO-8859-1), else "iso-8859-1".
const char *CharsetOf(std::string_view text);

// Fields whose value is a list of addresses: folded between addresses, display names encoded
// as a whole phrase. The name may carry its colon.
bool IsAddressField(std::string_view name);
// The value of one field (unfolded, without the name) with its 8-bit text declared where
// RFC 2047 allows encoded words: the words of unstructured fields; display names, group names
// and comments of address lists (addresses, brackets, ":" and ";" stay); comments of other
// structured fields. Parameters of Content-Type and Content-Disposition go by RFC 2231 (a
// Content-Type "name" as RFC 2047 words in quotes, for old readers). Text without 8-bit bytes
// comes back unchanged. The 8-bit text is in charset, or when none is given in cp1252 labelled
// as CharsetOf says; a UTF-8 character is never split between two words or continuations.
std::string EncodeValue(std::string_view name, std::string_view value, const char *charset = nullptr);

// Folds one field ("Name: value", unfolded) into lines of at most maxLen characters, each
// continuation starting with a blank: after a comma between addresses for address lists, else
// before a blank. The unfolded value stays as it was. False when a piece of the field holds no
// place to fold within maxLen (within hardLen, when that is longer: a piece without a place
// within maxLen then runs to the first place after it); out then holds nothing.
bool FoldField(std::string_view field, size_t maxLen, std::vector<std::string> &out, size_t hardLen = 0);
// A field that holds encoded words: its lines within 76 characters wherever a place to fold
// allows, never over 998.
bool FoldEncodedField(std::string_view field, std::vector<std::string> &out);

} // namespace mimetext

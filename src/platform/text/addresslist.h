#pragma once

// The one reading of an address list (the value of To:, Cc:, Bcc: and the like): display names,
// quoted strings, comments, angle addresses and groups. What is counted, checked, handed to the
// mail server, packed for the remailers and written in the header that leaves all come from it,
// so the user is never told one list while the mail goes to another. Plain C++ on bytes, so the
// packet library and the message units share it.
//
// Entries are separated by "," and by ";". A ";" closes a group only after a "name:" opener;
// anywhere else it separates two entries, as a "," does. Empty entries (a doubled, leading or
// trailing separator) are no entries. A quote, comment or angle bracket left open runs to the end
// of the value: nothing inside it ever separates, so the entry is read whole, and as no address.

#include <string>
#include <string_view>
#include <vector>

namespace addresslist {

struct Entry
{
    // The entry as written: line breaks of folding taken out, blanks at its ends trimmed.
    std::string text;
    // The mailbox address ("local@domain"); empty when the entry is no e-mail address.
    std::string address;
    // The display name (quotes taken off, runs of blanks as one), or for a bare address the text
    // of the comment after it; may be empty.
    std::string name;
    // The name of the group the entry stands in; empty outside a group.
    std::string group;

    bool IsAddress() const { return !address.empty(); }
};

// A group as written: its name, and its members as a run of entries. A group may have none
// ("undisclosed-recipients:;"): it names no recipient and is no fault.
struct Group
{
    std::string name;
    size_t first = 0; // index of its first member in List::entries (where it stands, when empty)
    size_t count = 0;
};

struct List
{
    std::vector<Entry> entries; // every entry in order, the members of groups among them
    std::vector<Group> groups;  // in order

    // Every entry that is no e-mail address, in order.
    std::vector<const Entry *> Bad() const;
    // The list as a header writes it: entries joined by ", ", a group as "name: a, b;".
    std::string Text() const;
};

// Reads one field's value (unfolded or not) and adds its entries and groups to list.
void Append(List &list, std::string_view value);
// One field's value as a list.
List Read(std::string_view value);

} // namespace addresslist

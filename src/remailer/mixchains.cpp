/*
 * Validates the route a user typed into a message's "Chain:" field and puts a normalised line in
 * its place. CheckChainHeader drives the work: it cuts the value at the first semicolon into a
 * remailer list and a copies clause, lets resolveGroup draw one name for a parenthesised group at
 * either end, looks the names up in the keyring and builds the new line. Groups are drawn before
 * the lookup, so a drawn name passes the same tests as a typed one. The message lines are replaced
 * in the last step, so a fault on the way leaves them as they were.
 */
#include "remailer/mixchains.h"

#include "message/msgmans.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"

#include <algorithm>

namespace {

// Every box of the check: information with OK.
bool fault(QWidget *owner, const AnsiString &text)
{
    ShowMessageDlg(owner, text, mtInformation, mbOK);
    // The constant false lets a caller report and fail in one statement, "return fault(...)".
    return false;
}

// Works on its own copy and takes out every occurrence of each character in chars, which is a set
// and not a substring.
AnsiString removeChars(AnsiString text, const char *chars)
{
    for (const char *c = chars; *c; ++c)
        text.replace(*c, AnsiString());
    return text;
}

// Puts no blank after the comma: "a", "*", "b" become "a,*,b", the form used in the rewritten
// field and in the copies hint.
AnsiString joinItems(const StringList &items)
{
    AnsiString out;
    for (int i = 0; i < items.Count(); ++i) {
        if (i > 0)
            out += ',';
        out += items[i];
    }
    return out;
}

// Optional sign and decimal digits, nothing else; 0 for anything else (overflow included).
int decimalOrZero(const AnsiString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Catches both the empty text and a sign with no digit after it.
    if (i >= text.size())
        return 0;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v is at most 2147483647 before the next multiplication and
        // can't overflow a long long. "2147483648" gives 0, as "5x" does.
        if (v > 0x7FFFFFFFLL)
            return 0;
    }
    return int(negative ? -v : v);
}

// Checks a random group in the first (first = true) or last position and gives the one
// remailer it stands for. False after a fault box.
bool resolveGroup(QWidget *owner, const StringList &items, bool first, AnsiString &chosen)
{
    // Needs a non-empty list; the caller has already turned an empty one away.
    const AnsiString item = first ? items[0] : items[items.Count() - 1];
    if (item.indexOf('(') != 0)
        return fault(owner,
            first ? "Sorry, parentheses, if present, must be both first and   \n"
                    "last characters."
                  : "Sorry, parentheses, if present, must be both first and   \n"
                    "last characters.   ");
    // The first ")" must also be the last character, so "(a.b", "(a.b)c" and "(a.b)(c)" are all
    // refused.
    const qsizetype close = item.indexOf(')');
    if (close < 0 || close != item.size() - 1)
        return fault(owner,
            "Sorry, parentheses, if present, must be both first and   \n"
            "last characters of the item.");
    if (item.indexOf('.') < 0)
        return fault(owner,
            AnsiString("Problem. You have parentheses around your ") + (first ? "FIRST" : "LAST")
                + " remailer.  \nThese should enclose a dot separated list of remailer names,  \n"
                  "but there aren't any dots! Here's an example:\n(dizum.revevi.austria) \n\n"
                  "Please have a look.");
    // The count is tested first because items[1] doesn't exist in a one-item chain. A lone "(a.b)"
    // is therefore refused, while "(a.b),*" passes.
    if (first && (items.Count() == 1 || items[1] != "*"))
        return fault(owner,
            "Sorry, parentheses in first remailer position must be   \n"
            "followed by a random remailer second.");
    // The caller comes here for the last position with at least two items, so Count() - 2 is a
    // valid index. In "(a.b),*,(c.d)" the one "*" serves both groups.
    if (!first && items[items.Count() - 2] != "*")
        return fault(owner,
            "Sorry, parentheses in last remailer position must be   \n"
            "preceded by a random remailer next to last.   ");
    const StringList names = RandomGroupNames(item);
    // "(.)" or "(.a)": nothing to choose from.
    if (names.IsEmpty())
        return fault(owner,
            AnsiString("Problem. The parentheses around your ") + (first ? "FIRST" : "LAST")
                + " remailer don't hold any \nremailer names. Here's an example:\n"
                  "(dizum.revevi.austria) \n\nPlease have a look.");
    // Both draws come from the strong source: the first through our own, the last through the
    // library's generator.
    chosen = names[first ? RandomIndex(names.Count()) : MixlibRndNumber(names.Count())];
    return true;
}

} // namespace

AnsiString RemailerKeysGoneText(bool expired)
{
    return AnsiString("Problem! Your remailer keys ") + (expired ? "have expired" : "are missing")
        + ": pubring.mix holds no usable key   \n"
          "for the remailers of your statistics, so no remailer can be chosen   \n"
          "for your chain and no packet can be made for it.\n\n"
          "To get new keys, click Update in the Stats manager (Tools menu), \n"
          "then queue your message again.";
}

bool HasCommaInParens(const AnsiString &text)
{
    // A flag, not a depth count: the first ")" closes whatever was open. "(a,b)" gives true, and
    // so does an unclosed "(a,b".
    bool open = false;
    for (const char c : text) {
        if (c == '(')
            open = true;
        else if (c == ')')
            open = false;
        else if (c == ',' && open)
            return true;
    }
    return false;
}

StringList RandomGroupNames(const AnsiString &item)
{
    StringList names;
    const qsizetype open = item.indexOf('(');
    const qsizetype close = item.lastIndexOf(')');
    // Covers a missing parenthesis (-1) as well as a ")" that stands before the "(".
    if (open < 0 || close <= open)
        return names;
    // For "(a.b)" open is 0 and close is 4, so three characters from index 1 are taken: "a.b".
    const AnsiString inner = item.mid(open + 1, close - open - 1);
    for (const AnsiString &name : inner.split('.')) {
        if (name.isEmpty())
            break;
        names.Add(name);
    }
    return names;
}

bool CheckChainHeader(QWidget *owner, StringList &lines)
{
    TMsgManager mm(&lines);
    AnsiString value = removeChars(mm.GetHeader("Chain:"), "\r\n");
    if (value.isEmpty())
        return true;
    // With the blanks gone, "a, b; copies = 2" reads "a,b;copies=2", and the comparisons below
    // need not allow for spacing.
    value = removeChars(value, " ");

    const qsizetype semi = value.indexOf(';');
    const AnsiString remailerList = semi < 0 ? value : value.left(semi);

    // Has to come before the list is split at commas, which would tear "(a,b)" into "(a" and "b)".
    if (HasCommaInParens(remailerList))
        return fault(owner,
            "Problem! I've done a quick scan of your Chain header and discovered a  \n"
            "comma inside parentheses. First and last items in your chain can contain    \n"
            "a dot separated list of remailer names. The list is enclosed in \n"
            "parentheses like this: (dizum.austria.kulin) \n\n"
            "Sorry, no commas allowed within the parentheses.");

    StringList known, middlemen;
    // A read error has already been shown in a box by the loader, so nothing more is said here.
    if (!LoadChainRemailers(owner, known, middlemen))
        return false;

    StringList items;
    items.SetCommaText(remailerList);
    if (items.IsEmpty())
        return fault(owner,
            "Problem! Your message has a Chain header but doesn't appear to have \n"
            "a comma separated list of remailer names!");

    // Looks at the inner positions alone; with one or two items the loop doesn't run.
    for (int i = 1; i < items.Count() - 1; ++i)
        if (items[i].indexOf('(') >= 0 || items[i].indexOf(')') >= 0)
            return fault(owner,
                "Sorry, parentheses only allowed in first and last   \n"
                "remailer positions!");

    if (items[0].indexOf('(') >= 0) {
        AnsiString chosen;
        if (!resolveGroup(owner, items, true, chosen))
            return false;
        items[0] = chosen;
    }
    // A single item was dealt with above as the first, so the last position is looked at only when
    // it is a different item.
    if (items.Count() > 1 && items[items.Count() - 1].indexOf('(') >= 0) {
        AnsiString chosen;
        if (!resolveGroup(owner, items, false, chosen))
            return false;
        items[items.Count() - 1] = chosen;
    }

    // With no key left to use, the user is told so once, with the way to new keys, rather than
    // of the first remailer that can't be used or, at the send, of a position no remailer fills.
    const bool allNamedUsable = std::all_of(items.begin(), items.end(),
        [&known](const AnsiString &item) { return item != "*" && known.IndexOf(item) >= 0; });
    // A "*" counts as not usable by name, because some usable remailer must exist to fill it.
    // "a,b" with both names known skips the key state; "a,*,b" has it checked.
    if (!allNamedUsable) {
        const RemailerKeys keys = RemailerKeysState();
        if (keys != RemailerKeys::Usable)
            return fault(owner, RemailerKeysGoneText(keys == RemailerKeys::Expired));
    }

    for (const AnsiString &item : items) {
        if (item == "*" || known.IndexOf(item) >= 0)
            continue;
        // A remailer the key file names but the packets can't be made for: the user is told
        // why (an update may bring a new key), not that it doesn't exist.
        const AnsiString why = RemailerLeftOutReason(item);
        // An empty reason means the key reading didn't leave out a key of this name, so the
        // plainer message below applies.
        if (!why.isEmpty())
            return fault(owner,
                "Problem! In your chain, the remailer '" + item + "' can't be used: \n" + why
                    + ". ");
        return fault(
            owner, "Problem! In your chain, the remailer '" + item + "' doesn't exist! ");
    }

    // Judged on the final name, so a middleman drawn from a last-position group brings up the
    // question too.
    if (middlemen.IndexOf(items[items.Count() - 1]) >= 0) {
        const int answer = ShowMessageDlg(owner,
            "The last remailer in your chain is a middleman remailer. That means \n"
            "it doesn't want to be last in your chain. You can leave it there if \n"
            "you like, but it will forward your message to another remailer that \n"
            "isn't a middleman for delivery. This adds another link to your chain. \n"
            "I'd change this, but the decision is up to you.\n\n"
            "Would you like to select another remailer?",
            mtConfirmation, mbYesNo, mrYes);
        // Yes stops the queueing so the chain can be edited; any other answer keeps the middleman
        // as the exit.
        if (answer == mrYes)
            return false;
    }

    AnsiString copiesClause;
    if (semi >= 0) {
        // At most 32 characters after the first semicolon are looked at, and what follows a second
        // semicolon is dropped. In "a,b;copies=3;" the clause is "copies=3".
        AnsiString clause = value.mid(semi + 1, 32);
        const qsizetype end = clause.indexOf(';');
        if (end >= 0)
            clause = clause.left(end);
        // A bare trailing semicolon, as in "a,b;", is accepted and leaves no copies clause in the
        // new line.
        if (!clause.isEmpty()) {
            if (!clause.startsWith("copies="))
                return fault(owner,
                    "Problem! You appear to have a copies clause in your chain header, but \n"
                    "it isn't spelled correctly--or some such. Your copies clause should \n"
                    "be like this: Chain: "
                        + joinItems(items) + "; copies=<numcopies>");
            AnsiString number = clause.mid(clause.indexOf('=') + 1);
            const qsizetype eq = number.indexOf('=');
            if (eq >= 0)
                number = number.left(eq);
            const int copies = decimalOrZero(number);
            // Zero, negative numbers and text that isn't a number all end here, since
            // decimalOrZero turns the last into 0.
            if (copies < 1)
                return fault(owner,
                    "Problem! You have a copies clause in you Chain header, but the \n"
                    "actual number of copies is somehow flawed! It doesn't evaluate to \n"
                    "an integer!");
            if (copies > 10)
                return fault(owner,
                    "Sorry, your Chain header is incorrect. The maximum number "
                    "of copies is 10! ");
            // Written from the parsed number, so "copies=+03" becomes "copies=3".
            copiesClause = "copies=" + IntToStr(copies);
        }
    }

    // Gives, for example, "Chain: a,*,b; copies=3;". A "*" is kept as it stands.
    AnsiString line = "Chain: " + joinItems(items);
    if (!copiesClause.isEmpty())
        line += "; " + copiesClause + ";";

    // The whole field goes, continuation lines included, so no part of the old route is left
    // behind to be read as a header of its own.
    const int first = mm.FindHeader("Chain:");
    // One past the field's last line: a field without continuation lines has end equal to first +
    // 1.
    const int end = mm.HeaderFieldEnd("Chain:");
    if (first < 0)
        return true;
    // Already in normal form, as when a checked message is checked again, so the lines are left
    // alone.
    if (end == first + 1 && lines[first] == line)
        return true;
    StringList updated;
    for (int i = 0; i < first; ++i)
        updated.Add(lines[i]);
    updated.Add(line);
    for (int i = end; i < lines.Count(); ++i)
        updated.Add(lines[i]);
    lines.Assign(updated);
    return true;
}

#pragma once

// Turning a queued "Chain:" message into Mixmaster packets: the message is prepared for the
// remailers (a "Post:" becomes "Newsgroups:", chain and copies come out of the header, the fields
// that must not stay in the real header are pasted into a "##" block at the top of the body, the
// pseudo-headers that steer this program are removed), the pool directory is emptied, and the
// library encrypts the text with the statistics pruned around the call. On success the caller's
// lines become the names of the packet files in the pool directory.
//
// The feedback checks tell the sending session whether the random remailers the library chose
// form a known broken link, or whether two copies took the same route.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

class QWidget;
class TMsgManager;

// The feedback of a cancelled preview (the sending session keys on its start).
inline constexpr const char *kMixUserCanceled = "User canceled operation!";

// Prepares and encrypts the message. True: lines hold the full names of the packet files, one a
// line, and feedback the chains used. False: lines are unchanged and feedback holds the library's
// error text, "User canceled operation!", or the reason the pool could not be used (shown too).
bool MixEncodeMessage(QWidget *owner, StringList &lines, StringList &feedback, bool preview);

// For Queue: whether the packets of a "Chain:" message can be made, asked as the packet library
// asks it before it makes any. Copies on a route that names every remailer up to the exit are
// refused at once; with bySize, on such a route the message is also prepared as the sending
// session prepares it (attachments encoded, fields pasted and removed) and the library's plan of
// the packets says whether its size needs several, or whatever else the library would refuse.
// False after a box that says why; true for a message without "Chain:", and when the question
// cannot be answered here (an attachment the session will ask about, remailer data it can't read).
bool CheckMixPackets(QWidget *owner, const StringList &lines, bool bySize);

// Takes the "Chain:" field out of the message and parses it: chain "*,*,*,*" and 1 copy when its
// value is empty (an empty field is then left in place).
void GetChainAndCopies(TMsgManager &msg, AnsiString &chain, int &copies);

// Moves the header fields that do not stay in the real header into a "##" block after the
// separator, the sender on top. False when the message already has a pasted block (unchanged).
bool PasteMixHeaders(StringList &lines, bool hybrid, bool post);

// Removes every field that steers this program and must never reach a packet or a recipient:
// "Proxy:", "PgpBtn:", "Pgp:", "Sign-On:", "Host:", "Fcc:", "Post:", "Attachment:" (what is left
// of them once the post and the attachments are made) and every "Chain:" (an empty one
// included), in the header and in a pasted block.
void RemovePseudoHeaders(StringList &lines);

// A post named by "Post:" travels with "Newsgroups:": the field becomes "Newsgroups: " and the
// groups, in its place. True when the message is now such a post; false (unchanged) when it has
// no "Post:" field or no groups to post to.
bool PostToNewsgroups(StringList &lines);

// Hands the lines to the library (pruning the statistics around the call) and leaves the packets
// in the pool directory. The library's result, 0 = success; feedback gets the library's text.
int MixEncrypt(const StringList &lines, const AnsiString &chain, int copies, StringList &feedback,
               bool post);

// True when a chain of the feedback holds a broken link of mlist.txt; report
// "broken chain: " + the pair.
bool FindBrokenLink(const StringList &chains, AnsiString &report);
// True when the chain holds the broken pair ("a,b"; "*" for any remailer). first and second get
// the pair's names, "any remailer" in place of a "*".
bool ChainHasBrokenLink(const AnsiString &pair, const AnsiString &chain, AnsiString &first,
                        AnsiString &second);
// True when a chain occurs more than once (case ignored); report "duplicate chains: " + each
// repeated chain followed by CR LF.
bool FindDuplicateChains(const StringList &chains, AnsiString &report);

// Securely erases every packet file in the pool directory.
void WipeMixPool();

// The regular files in the pool directory (full names, in name order): what counts as packets.
StringList MixPoolPackets();

// The preview shown after pasting goes through this function (ShowPreview unless a test puts in
// its own); 1 continues, 2 cancels. nullptr restores ShowPreview.
using MixPreviewFunction = std::function<int(QWidget *, const AnsiString &, const StringList &)>;
void SetMixPreviewFunction(MixPreviewFunction preview);

// The section accessors against their records: paths built from callers' names, what is written
// when a read failed, and moves that write before they delete.

#include "message/msgmans.h"
#include "store/vndbs.h"

#include "imagecheck.h"
#include "platform/ui/messagebox.h"
#include "storetest.h"

#include <gtest/gtest.h>

#include <functional>

using namespace storetest;

namespace {

StringList lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

class SectionsTest : public ::testing::Test {
protected:
    void SetUp() override { MessageBoxSeam::clear(); }
};

// A database with one record in every section that takes a name.
void fill(TVNDB &db)
{
    ASSERT_TRUE(WriteQueuedMessage(&db, "messages", "k1", lines({ "queued 1" })));
    ASSERT_TRUE(WriteQueuedMessage(&db, "messages", "k2", lines({ "queued 2" })));
    ASSERT_TRUE(WriteQueuedMessage(&db, "original", "k1", lines({ "original 1" })));
    ASSERT_TRUE(WriteMailboxMessage(&db, "Inbox", "m1", lines({ "filed" })));
    ASSERT_TRUE(WriteTemplate(&db, "t", lines({ "template" })));
    ASSERT_TRUE(WriteDraft(&db, "d", lines({ "draft" })));
    ASSERT_TRUE(WriteContact(&db, "c@example.com", lines({ "contact" })));
    ASSERT_TRUE(WriteBarred(&db, "last", lines({ "remailer" })));
    ASSERT_TRUE(WriteLog(&db, "smtp", lines({ "log" })));
}

} // namespace

// An empty name, or one that holds the separator byte, ends the path early: "queues" 0xFF
// "messages" 0xFF "" names the whole queue, "mailboxes" 0xFF "" 0xFF key every mailbox. Such a
// name names no record: reads and deletes act as on a missing record, writes and moves are
// refused; no section is read, replaced or deleted in its place.
TEST_F(SectionsTest, NamesThatEndThePathEarlyTouchNoSection)
{
    const AnsiString sep(1, DB_SEPARATOR);
    for (const AnsiString &bad : { AnsiString(), sep, sep + "x", AnsiString("k1") + sep }) {
        SCOPED_TRACE(bad.toHex().constData());
        TVNDB db("");
        fill(db);
        const QByteArray before = imageOf(db);
        MessageBoxSeam::clear();

        // Reads: an empty list and true, as for a missing record.
        using Read = std::function<bool(StringList &)>;
        const std::pair<const char *, Read> reads[] = {
            { "ReadTemplate", [&](StringList &l) { return ReadTemplate(&db, bad, l); } },
            { "ReadDraft", [&](StringList &l) { return ReadDraft(&db, bad, l); } },
            { "ReadContact", [&](StringList &l) { return ReadContact(&db, bad, l); } },
            { "ReadBarred", [&](StringList &l) { return ReadBarred(&db, bad, l); } },
            { "ListQueue", [&](StringList &l) { return ListQueue(&db, bad, l); } },
            { "ListMailbox", [&](StringList &l) { return ListMailbox(&db, bad, l); } },
            { "ReadMailboxMessage (box)",
                [&](StringList &l) { return ReadMailboxMessage(&db, bad, "m1", l); } },
            { "ReadMailboxMessage (key)",
                [&](StringList &l) { return ReadMailboxMessage(&db, "Inbox", bad, l); } },
            { "TakeQueuedMessage (queue)",
                [&](StringList &l) { return TakeQueuedMessage(&db, bad, "k1", l); } },
            { "TakeQueuedMessage (key)",
                [&](StringList &l) { return TakeQueuedMessage(&db, "messages", bad, l); } },
        };
        for (const auto &[what, read] : reads) {
            SCOPED_TRACE(what);
            StringList l = lines({ "stale" });
            EXPECT_TRUE(read(l));
            EXPECT_TRUE(l.IsEmpty()) << l.Text().constData();
        }
        if (!bad.isEmpty()) {
            StringList l = lines({ "stale" });
            EXPECT_TRUE(ReadLog(&db, bad, l));
            EXPECT_TRUE(l.IsEmpty());
        }
        EXPECT_EQ(CountQueue(&db, bad), 0);
        EXPECT_FALSE(TemplateExists(&db, bad));
        EXPECT_FALSE(DraftExists(&db, bad));

        // Deletes: nothing to delete.
        EXPECT_TRUE(DeleteTemplate(&db, bad));
        EXPECT_TRUE(DeleteDraft(&db, bad));
        EXPECT_TRUE(DeleteContact(&db, bad));
        EXPECT_TRUE(DeleteQueuedMessage(&db, "messages", bad));
        EXPECT_TRUE(DeleteQueuedMessage(&db, bad, "k1"));
        EXPECT_TRUE(DeleteMailboxMessage(&db, "Inbox", bad));
        EXPECT_TRUE(DeleteMailboxMessage(&db, bad, "m1"));
        if (!bad.isEmpty()) {
            EXPECT_TRUE(DeleteMailbox(&db, bad));
        }
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_EQ(imageOf(db), before);

        // Writes and moves: refused, each with its box.
        int boxes = 0;
        auto refused = [&](bool result, const char *what) {
            SCOPED_TRACE(what);
            EXPECT_FALSE(result);
            EXPECT_EQ(MessageBoxSeam::shown().size(), ++boxes);
        };
        refused(WriteQueuedMessage(&db, "messages", bad, lines({ "x" })), "WriteQueuedMessage key");
        refused(WriteQueuedMessage(&db, bad, "k1", lines({ "x" })), "WriteQueuedMessage queue");
        refused(QueueMessageWithOriginal(&db, bad, lines({ "x" }), lines({ "y" })),
            "QueueMessageWithOriginal");
        refused(WriteMailboxMessage(&db, "Inbox", bad, lines({ "x" })), "WriteMailboxMessage");
        refused(WriteBarred(&db, bad, lines({ "x" })), "WriteBarred");
        refused(FileOriginalMessage(&db, "messages", bad, "Inbox"), "FileOriginalMessage key");
        refused(FileOriginalMessage(&db, bad, "k1", "Inbox"), "FileOriginalMessage queue");
        refused(MoveMailboxMessage(&db, "Inbox", bad, "Saved"), "MoveMailboxMessage key");
        refused(MoveMailboxMessage(&db, bad, "m1", "Saved"), "MoveMailboxMessage box");
        refused(RenameTemplate(&db, bad, "t2"), "RenameTemplate");
        refused(RenameDraft(&db, bad, "d2"), "RenameDraft");
        if (!bad.isEmpty())
            refused(WriteLog(&db, bad, lines({ "x" })), "WriteLog");
        EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("DB Error"));
        EXPECT_EQ(imageOf(db), before);

        // Everything is still there.
        EXPECT_EQ(CountQueue(&db, "messages"), 2);
        StringList l;
        ASSERT_TRUE(ListMailboxes(&db, l));
        EXPECT_EQ(l, lines({ "Inbox" }));
        ASSERT_TRUE(ListTemplates(&db, l));
        EXPECT_EQ(l, lines({ "t" }));
        ASSERT_TRUE(ReadBarred(&db, "last", l));
        EXPECT_EQ(l, lines({ "remailer" }));
        EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
    }
}

namespace {

// Damages the compressed bytes of the record at the path, so that reading it fails.
void damage(TVNDB &db, const AnsiString &path)
{
    quint32 p = 0;
    ASSERT_TRUE(db.GetPosition(path, p));
    ASSERT_NE(p, DB_NOPOS);
    char *img = db.GetMemoryStream()->Memory();
    img[p + 8] = 'Z';
    img[p + 9] = 'Z';
}

} // namespace

// A read-modify-write, a take or a filing whose read fails writes nothing and deletes nothing:
// the record keeps what it had, and the failure is shown once, by the store.
TEST_F(SectionsTest, NothingIsWrittenWhenTheReadFailed)
{
    struct Case {
        const char *what;
        AnsiString damaged;
        std::function<bool(TVNDB &)> op;
    };
    const Case cases[] = {
        { "SetSettingGroup", "settings",
            [](TVNDB &db) { return SetSettingGroup(&db, "http", StringList { "timeout=9" }); } },
        { "SetSmtpHostConfig", "smtphosts",
            [](TVNDB &db) { return SetSmtpHostConfig(&db, "h", StringList { "port=25" }); } },
        { "SetProxyConfig", "proxies",
            [](TVNDB &db) { return SetProxyConfig(&db, "p", StringList { "httpproxy=1" }); } },
        { "SetNymServer", P({ "nyms", "servers" }),
            [](TVNDB &db) { return SetNymServer(&db, "nym.example", "2"); } },
        { "SetNymAccount", P({ "nyms", "accounts" }),
            [](TVNDB &db) { return SetNymAccount(&db, "me@nym.example"); } },
        { "TakeQueuedMessage", P({ "queues", "problems", "q" }),
            [](TVNDB &db) {
                StringList l = lines({ "kept" });
                const bool ok = TakeQueuedMessage(&db, "problems", "q", l);
                return ok || l != lines({ "kept" });
            } },
        { "FileOriginalMessage", P({ "queues", "original", "q" }),
            [](TVNDB &db) { return FileOriginalMessage(&db, "messages", "q", "Saved"); } },
        { "DeleteMailbox", P({ "mailboxes", "Inbox" }),
            [](TVNDB &db) { return DeleteMailbox(&db, "Inbox"); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TVNDB db("");
        ASSERT_TRUE(SetSettingGroup(&db, "http", StringList { "timeout=30" }));
        ASSERT_TRUE(SetSmtpHostConfig(&db, "h", StringList { "port=465" }));
        ASSERT_TRUE(SetProxyConfig(&db, "p", StringList { "smtpproxy=1" }));
        ASSERT_TRUE(SetNymServer(&db, "nym.example", "1"));
        ASSERT_TRUE(SetNymAccount(&db, "old@nym.example"));
        ASSERT_TRUE(QueueMessageWithOriginal(&db, "q", lines({ "msg" }), lines({ "orig" })));
        ASSERT_TRUE(WriteQueuedMessage(&db, "problems", "q", lines({ "failed" })));
        ASSERT_TRUE(WriteMailboxMessage(&db, "Inbox", "m", lines({ "filed" })));
        damage(db, c.damaged);
        const QByteArray before = imageOf(db);
        MessageBoxSeam::clear();
        EXPECT_FALSE(c.op(db));
        EXPECT_EQ(imageOf(db), before);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(" Database decompression error!   "));
    }

    // A line read from a damaged record gives the caller an empty list; a profile read leaves
    // the caller's list alone.
    TVNDB db("");
    ASSERT_TRUE(SetSettingGroup(&db, "http", StringList { "timeout=30" }));
    ASSERT_TRUE(SetSmtpHostConfig(&db, "h", StringList { "port=465" }));
    damage(db, "settings");
    damage(db, "smtphosts");
    StringList items { "stale" };
    EXPECT_FALSE(GetSettingGroup(&db, "http", items));
    EXPECT_TRUE(items.IsEmpty());
    EXPECT_EQ(GetSettingInt(&db, "http", "timeout", 7), 7);
    items = StringList { "stale" };
    EXPECT_FALSE(GetSmtpHostConfig(&db, "h", items));
    EXPECT_EQ(items, lines({ "stale" }));
    EXPECT_FALSE(SmtpHostExists(&db, "h"));
}

// An empty editor can be filed too: it gets an index key of its own, not a crash.
TEST_F(SectionsTest, EmptyMessageIsFiledUnderAKey)
{
    TVNDB db("");
    ASSERT_TRUE(StoreMailboxMessage(&db, "Drafts", StringList()));
    StringList keys;
    ASSERT_TRUE(ListMailbox(&db, "Drafts", keys));
    ASSERT_EQ(keys.Count(), 1);
    EXPECT_TRUE(keys[0].endsWith("\x87unknown\x87\x87" "0")) << keys[0].toHex().constData();
}

// A nym account is named by its bare address, also when the nym text quotes it.
TEST_F(SectionsTest, NymAccountIsNamedByTheBareAddress)
{
    TVNDB db("");
    const AnsiString text = "\"nym=a@b.example\",keyid=0x1234";
    ASSERT_TRUE(SetNymAccount(&db, text));
    StringList l;
    ASSERT_TRUE(db.ReadStrings(AnsiString("nyms") + char(DB_SEPARATOR) + "accounts", l));
    EXPECT_EQ(l, StringList({ "a@b.example=" + text }));
}

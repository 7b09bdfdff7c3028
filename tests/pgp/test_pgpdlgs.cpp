// The PGP dialogs of the outgoing step, driven as a user would (QTest, a single-shot timer for
// the modal run) over a temporary gpg home: the conventional passphrase dialog, the signing
// passphrase dialog and the recipient dialog.

#include "pgptestenv.h"

#include "pgp/pgpcpassdlgs.h"
#include "pgp/pgpdpassdlgs.h"
#include "pgp/pgprecipdlgs.h"
#include "pgp/pgpspassdlgs.h"
#include "store/dbsecmodedlgs.h"
#include "shell/utility.h"
#include "support/memscan.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

using namespace pgptest;

namespace {

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgEnv);

// Runs fn on the modal dialog of type D once it is up (the dialog may run gpg, and process
// events, before it is shown).
template <class D> void whenShown(std::function<void(D *)> fn, int tries = 500)
{
    QTimer::singleShot(tries == 500 ? 0 : 10, [fn, tries] {
        auto *d = qobject_cast<D *>(QApplication::activeModalWidget());
        if (!d) {
            ASSERT_GT(tries, 0) << "no dialog came up";
            whenShown<D>(fn, tries - 1);
            return;
        }
        fn(d);
    });
}

AnsiString shown(const char *text)
{
    return TrimRight(AnsiString(text)) + "     ";
}

QStringList rows(QTreeWidget *list)
{
    QStringList r;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        r << list->topLevelItem(i)->text(0) + QLatin1Char('|') + list->topLevelItem(i)->text(1);
    return r;
}

class Dlgs : public ::testing::Test {
protected:
    void SetUp() override { StandardSetup(); }
    void TearDown() override { PGPPassphraseSeam::SetConventional(nullptr); }
};

} // namespace

TEST_F(Dlgs, ConventionalDialogRefusesWhatItMust)
{
    {
        IniFile ini(GetIniFileName());
        ini.WriteString("advanced", "minpassphraselength", "12");
    }
    TPGPcpassDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral(" PGP Conventional Encryption Passphrase"));
    for (const char *name : { "QualityBox", "ProgressBar1", "Label1", "Phrase", "HideBox", "Label2",
             "Confirm", "OkBtn", "CancelBtn", "Bevel1" })
        EXPECT_NE(dlg.findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(dlg.QualityBox->title(), QStringLiteral("Passphrase Quality"));
    EXPECT_EQ(dlg.HideBox->text(), QStringLiteral("&Hide typing"));
    EXPECT_EQ(dlg.MinLength(), 12);

    struct Case {
        QString phrase, confirm;
        const char *box; // nullptr: accepted
    } cases[] = {
        { "", "", "You must enter a passphrase or click Cancel!   " },
        { "abcdefghijk", "abcdefghijk", "Your passphrase must be at least 12 characters long!   " },
        { "abcdefghijkl", "abcdefghijkL",
            "Your confirm phrase doesn't match your first phrase!   " },
        { QString::fromUtf8("\u043f\u0430\u0440\u043e\u043b\u044c-123456"),
            QString::fromUtf8("\u043f\u0430\u0440\u043e\u043b\u044c-123456"),
            "Sorry, your passphrase holds characters I can't use. Please choose other "
            "characters.   " },
        { "abcdefghijkl", "abcdefghijkl", nullptr },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        dlg.Phrase->setPlainText(c.phrase);
        dlg.Confirm->setPlainText(c.confirm);
        EXPECT_EQ(dlg.FormCloseQuery(mrOk), c.box == nullptr) << c.phrase.toStdString();
        if (c.box) {
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text, shown(c.box));
            EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
        }
    }
    EXPECT_TRUE(dlg.FormCloseQuery(mrCancel));

    // The meter follows the first field.
    dlg.Phrase->setPlainText("Tr0ub4dor&3 horse staple");
    EXPECT_EQ(dlg.ProgressBar1->value(), PassphraseQuality("Tr0ub4dor&3 horse staple"));
    EXPECT_GT(dlg.ProgressBar1->value(), 0);

    // Hidden typing: the letters take the field's background until the box is unticked.
    const QPalette hidden = dlg.Phrase->palette();
    EXPECT_EQ(hidden.color(QPalette::Text), hidden.color(QPalette::Base));
    EXPECT_EQ(dlg.Confirm->palette().color(QPalette::Text), hidden.color(QPalette::Base));
    dlg.HideBox->setChecked(false);
    EXPECT_EQ(dlg.Phrase->palette().color(QPalette::Text), dlg.PhraseColour());
    EXPECT_NE(dlg.PhraseColour(), hidden.color(QPalette::Base));
    dlg.HideBox->setChecked(true);
    EXPECT_EQ(dlg.Phrase->palette().color(QPalette::Text), hidden.color(QPalette::Base));
}

TEST_F(Dlgs, ConventionalDialogTypedAndConfirmed)
{
    whenShown<TPGPcpassDlg>([](TPGPcpassDlg *d) {
        QTest::keyClicks(d->Phrase, "long enough secret");
        // Enter in a passphrase field presses Ok; the second field is still empty.
        QTest::keyClick(d->Phrase, Qt::Key_Return);
        EXPECT_EQ(TrimRight(MessageBoxSeam::last().text),
            "Your confirm phrase doesn't match your first phrase!");
        EXPECT_FALSE(d->Phrase->toPlainText().contains(QLatin1Char('\n')));
        QTest::keyClicks(d->Confirm, "long enough secret");
        QTest::keyClick(d->Confirm, Qt::Key_Return);
    });
    EXPECT_EQ(AskConventionalPassphrase(nullptr), "long enough secret");

    whenShown<TPGPcpassDlg>([](TPGPcpassDlg *d) {
        QTest::keyClicks(d->Phrase, "typed then cancelled");
        d->CancelBtn->click();
    });
    EXPECT_EQ(AskConventionalPassphrase(nullptr), "");
}

TEST_F(Dlgs, SigningDialogOffersLiveSecretKeysAndPreselects)
{
    const Key &alice = GpgEnv::alice, &bob = GpgEnv::bob;
    auto itemOf = [](const Key &k) { return k.uid + ":0x" + k.id.right(8); };
    {
        TPGPspassDlg dlg(nullptr, AnsiLowerCase(alice.shortId()));
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral(" PGP Secret Key Passphrase"));
        for (const char *name :
            { "Label1", "KeyBox", "Label2", "Phrase", "HideBox", "OkBtn", "CancelBtn", "Bevel1" })
            EXPECT_NE(dlg.findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
        // Sorted; dave's key expired and carol's secret key is not here.
        EXPECT_EQ(dlg.Items(), StringList({ itemOf(alice), itemOf(bob) }));
        EXPECT_EQ(FromQString(dlg.KeyBox->currentText()), itemOf(alice));
        EXPECT_EQ(dlg.ChosenKey(), alice.longId());

        // Ok needs a key and a passphrase.
        MessageBoxSeam::clear();
        EXPECT_FALSE(dlg.FormCloseQuery(mrOk));
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("You must select a key and enter a passphrase--or click Cancel!"));
        dlg.Phrase->setPlainText("x");
        dlg.KeyBox->setCurrentIndex(-1);
        EXPECT_FALSE(dlg.FormCloseQuery(mrOk));
        dlg.KeyBox->setCurrentIndex(1);
        EXPECT_TRUE(dlg.FormCloseQuery(mrOk));

        const QPalette hidden = dlg.Phrase->palette();
        EXPECT_EQ(hidden.color(QPalette::Text), hidden.color(QPalette::Base));
        dlg.HideBox->setChecked(false);
        EXPECT_EQ(dlg.Phrase->palette().color(QPalette::Text), dlg.PhraseColour());
    }
    struct Case {
        AnsiString key;
        int index;
    } cases[] = {
        { bob.shortId(), 1 }, { bob.longId(), 1 }, // long ids are how the program itself names keys
        { bob.uid, -1 }, // a user id selects nothing
        { "", 0 }, // the default key of the settings
        { "0x", 0 }, // a nym without a key: the first item
    };
    for (const Case &c : cases) {
        TPGPspassDlg dlg(nullptr, c.key);
        EXPECT_EQ(dlg.KeyBox->currentIndex(), c.index) << c.key.constData();
    }
}

TEST_F(Dlgs, SigningDialogChoosesTheKeyAndGivesThePassphrase)
{
    AnsiString key = GpgEnv::alice.shortId();
    whenShown<TPGPspassDlg>([](TPGPspassDlg *d) {
        d->KeyBox->setCurrentIndex(1);
        QTest::keyClicks(d->Phrase, "bob pw");
        d->OkBtn->click();
    });
    EXPECT_EQ(AskSigningPassphrase(nullptr, key), "bob pw");
    EXPECT_EQ(key, GpgEnv::bob.longId());

    whenShown<TPGPspassDlg>([](TPGPspassDlg *d) {
        QTest::keyClicks(d->Phrase, "never used");
        d->CancelBtn->click();
    });
    EXPECT_EQ(AskSigningPassphrase(nullptr, key), "");
    EXPECT_EQ(key, GpgEnv::bob.longId());

    // Without a PGP setup the box stays empty after the setup's own message.
    settingsPgp().SetValue("pgp", "0");
    MessageBoxSeam::clear();
    TPGPspassDlg dlg(nullptr, "");
    EXPECT_EQ(dlg.KeyBox->count(), 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Problem! You are trying to use PGP"));
}

// OK with no passphrase says so in a box; what the user types on after it is the passphrase,
// so the keyboard is in its field then, wherever it was (the key list's letters would pick
// another key, a button's letter would press it).
TEST_F(Dlgs, KeysTypedAfterTheSigningBoxGoToThePassphrase)
{
    TPGPspassDlg dlg(nullptr, AnsiLowerCase(GpgEnv::alice.shortId()));
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    for (QWidget *from : { static_cast<QWidget *>(dlg.KeyBox), static_cast<QWidget *>(dlg.OkBtn) }) {
        from->setFocus();
        MessageBoxSeam::clear();
        dlg.OkBtn->click();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.focusWidget(), dlg.Phrase) << from->objectName().toStdString();
    }
    dlg.CancelBtn->click();
}

TEST_F(Dlgs, RecipientKeyListAndMatching)
{
    TPGPrecipDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("PGP Encrypt To Recipients..."));
    const StringList records = Lines({
        "pub:u:255:22:AAAAAAAA11111111:1:::u:Alice <alice@example.org>::scESC:",
        "uid:u::::1::h1::Alice <alice@example.org>::",
        "uid:u::::1::h2::Alice Work <alice@work.example>::",
        "sub:u:255:18:AAAAAAAA22222222:1::::::e:",
        "pub:e:255:22:EEEEEEEE33333333:1:::u:Old <old@example.org>::sc:",
        "uid:-::::1::h3::Old Second <old2@example.org>::",
        "pub:-:255:22:BBBBBBBB44444444:1:::-:Bob <bob@example.org>::scESC:",
        "pub:-:255:22:CCCCCCCC55555555:1:::-:No Address::scESC:",
    });
    dlg.LoadKeyRecords(records);
    EXPECT_EQ(rows(dlg.KeyList),
        QStringList(
            { "Alice <alice@example.org>|0x11111111", "Bob <bob@example.org>|0x44444444" }));
    dlg.Primary->setChecked(false);
    dlg.LoadKeyRecords(records);
    // Every user id with an address, each with its own key's id; an expired key's user ids
    // are never offered under another key.
    EXPECT_EQ(rows(dlg.KeyList),
        QStringList({ "Alice <alice@example.org>|0x11111111",
            "Alice Work <alice@work.example>|0x11111111", "Bob <bob@example.org>|0x44444444" }));

    // A display name with its address matches a user id in other letter case; the bare address
    // does not; the row found goes, so a second entry for it finds nothing.
    dlg.MatchRecipients(StringList({ "alice <ALICE@example.org>", "Alice <alice@example.org>",
        "bob@example.org", "Nobody <nobody@example.org>" }));
    EXPECT_EQ(rows(dlg.RecipList),
        QStringList({ "alice <ALICE@example.org>|0x11111111", "Alice <alice@example.org>|",
            "bob@example.org|", "Nobody <nobody@example.org>|" }));
    EXPECT_EQ(dlg.MissingCount(), 3);
    EXPECT_EQ(dlg.Label2->text(),
        QStringLiteral("You have 3 addresses I can't find PGP keys for. Double-click items in "
                       "the top list to move to the lower list."));
    EXPECT_FALSE(dlg.RecipList->topLevelItem(0)->font(0).strikeOut());
    EXPECT_TRUE(dlg.RecipList->topLevelItem(1)->font(0).strikeOut());
    EXPECT_EQ(dlg.CollectRecipients(), "0xAAAAAAAA11111111");

    // Double-clicks move rows; a recipient without a key just goes.
    dlg.KeyList->setCurrentItem(dlg.KeyList->topLevelItem(1)); // Bob
    dlg.KeyListDblClick();
    EXPECT_EQ(rows(dlg.KeyList), QStringList({ "Alice Work <alice@work.example>|0x11111111" }));
    EXPECT_EQ(dlg.CollectRecipients(), "0xAAAAAAAA11111111,0xBBBBBBBB44444444");
    dlg.RecipList->setCurrentItem(dlg.RecipList->topLevelItem(1)); // Alice without key
    dlg.RecipListDblClick();
    EXPECT_EQ(dlg.RecipList->topLevelItemCount(), 4);
    EXPECT_EQ(dlg.KeyList->topLevelItemCount(), 1);
    dlg.RecipList->setCurrentItem(dlg.RecipList->topLevelItem(1)); // Bob, with key, back up
    dlg.RecipListDblClick();
    EXPECT_EQ(dlg.KeyList->topLevelItemCount(), 2);
    EXPECT_EQ(dlg.CollectRecipients(), "0xAAAAAAAA11111111");
}

TEST_F(Dlgs, ChooseRecipientsFromTheKeyring)
{
    StringList msg = Lines({ "To: BOB <BOB@EXAMPLE.ORG>", "Cc: nobody@example.org",
        "Bcc: Carol <carol@example.org>", "", "Hi." });
    AnsiString recipients = "old";
    bool conventional = true;
    whenShown<TPGPrecipDlg>([](TPGPrecipDlg *d) {
        EXPECT_TRUE(d->Label2->text().startsWith(QStringLiteral("You have 1 addresses")));
        EXPECT_EQ(d->RecipList->topLevelItemCount(), 3);
        EXPECT_TRUE(d->Symmetric->isEnabled());
        d->OkBtn->click();
    });
    ASSERT_TRUE(ChooseRecipients(nullptr, msg, recipients, conventional, false));
    EXPECT_FALSE(conventional);
    EXPECT_EQ(recipients, GpgEnv::bob.longId() + "," + GpgEnv::carol.longId());

    // No recipient with a key: Ok is refused until the user cancels.
    msg = Lines({ "To: nobody@example.org", "", "Hi." });
    recipients = "kept";
    whenShown<TPGPrecipDlg>([](TPGPrecipDlg *d) {
        EXPECT_FALSE(d->Symmetric->isEnabled()); // signing too
        MessageBoxSeam::clear();
        d->OkBtn->click();
        EXPECT_EQ(MessageBoxSeam::last().text,
            AnsiString("You must either select at least one valid recipient   \n"
                       "or choose the Conventional Encryption option.")
                + "     ");
        EXPECT_TRUE(d->isVisible());
        d->CancelBtn->click();
    });
    EXPECT_FALSE(ChooseRecipients(nullptr, msg, recipients, conventional, true));
    EXPECT_EQ(recipients, "kept");
}

// The recipients offered are the entries the one reader of address lists gives, display names
// kept: a ";" separates, a comma inside quotes does not, a group gives its members.
TEST_F(Dlgs, RecipientDialogListsTheEntriesOfTheOneReading)
{
    StringList msg = Lines({ "To: \"Smith, John\" <nobody@example.org>; BOB <BOB@EXAMPLE.ORG>",
        "Cc: team: Carol <carol@example.org>;, undisclosed-recipients:;", "", "Hi." });
    AnsiString recipients;
    bool conventional = false;
    whenShown<TPGPrecipDlg>([](TPGPrecipDlg *d) {
        QStringList texts;
        for (int i = 0; i < d->RecipList->topLevelItemCount(); ++i)
            texts << d->RecipList->topLevelItem(i)->text(0);
        EXPECT_EQ(texts,
            QStringList({ "\"Smith, John\" <nobody@example.org>", "BOB <BOB@EXAMPLE.ORG>",
                "Carol <carol@example.org>" }));
        EXPECT_EQ(d->MissingCount(), 1);
        d->CancelBtn->click();
    });
    EXPECT_FALSE(ChooseRecipients(nullptr, msg, recipients, conventional, false));
}

TEST_F(Dlgs, ConventionalEncryptionInTheRecipientDialog)
{
    StringList msg = Lines({ "To: nobody@example.org", "", "Hi." });
    QList<AnsiString> answers { "", "the conventional pass" };
    PGPPassphraseSeam::SetConventional([&](QWidget *) { return answers.takeFirst(); });
    AnsiString recipients;
    bool conventional = false;
    whenShown<TPGPrecipDlg>([](TPGPrecipDlg *d) {
        // The first passphrase question is cancelled: the box is unticked again, the lists come
        // back and the dialog stays.
        d->Symmetric->setChecked(true);
        EXPECT_FALSE(d->Symmetric->isChecked());
        EXPECT_TRUE(d->KeyList->isEnabled());
        EXPECT_TRUE(d->Primary->isEnabled());
        EXPECT_TRUE(d->isVisible());
        // The second time a passphrase is given and the dialog closes by itself.
        d->Symmetric->setChecked(true);
    });
    ASSERT_TRUE(ChooseRecipients(nullptr, msg, recipients, conventional, false));
    EXPECT_TRUE(conventional);
    EXPECT_EQ(recipients, "the conventional pass");
    EXPECT_TRUE(answers.isEmpty());
}

TEST_F(Dlgs, ARecipientDialogResizedReopensWithItsSize)
{
    StringList msg = Lines({ "To: bob@example.org", "", "Hi." });
    AnsiString recipients;
    bool conventional = false;
    whenShown<TPGPrecipDlg>([](TPGPrecipDlg *d) {
        d->resize(600, 480);
        d->CancelBtn->click();
    });
    ChooseRecipients(nullptr, msg, recipients, conventional, false);
    IniFile ini(GetIniFileName());
    EXPECT_FALSE(ini.ReadString("windows", "recipdlg", "").isEmpty());
    QSize reopened;
    whenShown<TPGPrecipDlg>([&reopened](TPGPrecipDlg *d) {
        reopened = d->size();
        d->CancelBtn->click();
    });
    ChooseRecipients(nullptr, msg, recipients, conventional, false);
    EXPECT_EQ(reopened, QSize(600, 480));
}

TEST_F(Dlgs, PassphraseFieldsAreOverwrittenWhenTheDialogsGo)
{
    // What each field last held before the window went away.
    auto watch = [](TPassphraseField *field, QString *last) {
        QObject::connect(field->document(), &QTextDocument::contentsChanged, field,
            [field, last] { *last = field->toPlainText(); });
    };
    QString phrase, confirm, signing;
    auto *c = new TPGPcpassDlg(nullptr);
    c->Phrase->setPlainText("first secret");
    c->Confirm->setPlainText("second");
    watch(c->Phrase, &phrase);
    watch(c->Confirm, &confirm);
    delete c;
    EXPECT_EQ(phrase, QString(12, QLatin1Char(' ')));
    EXPECT_EQ(confirm, QString(6, QLatin1Char(' ')));

    auto *s = new TPGPspassDlg(nullptr, "");
    s->Phrase->setPlainText("signing secret");
    watch(s->Phrase, &signing);
    delete s;
    EXPECT_EQ(signing, QString(14, QLatin1Char(' ')));
}

// A passphrase typed into the signing, conventional and decryption dialogs leaves no copy in the process once
// the dialog is done and its caller has wiped the one it was handed: not in any form, not in
// blocks freed on the way.
TEST_F(Dlgs, ATypedPassphraseLeavesNoCopyInMemory)
{
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    };
    const vnotest::ScanSecret signing, conventional;
    AnsiString key = GpgEnv::alice.shortId();
    whenShown<TPGPspassDlg>([&signing](TPGPspassDlg *d) {
        signing.typeInto(d->Phrase);
        QTest::keyClick(d->Phrase, Qt::Key_Return);
    });
    AnsiString got = AskSigningPassphrase(nullptr, key);
    EXPECT_EQ(got.size(), signing.size()); // cp1252: one byte a letter
    WipeString(got);
    settle();
    QList<vnotest::ScanSecret::Hit> hits = signing.find(signing.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "signing:" << qPrintable(vnotest::ScanSecret::describe(hits));

    whenShown<TPGPcpassDlg>([&conventional](TPGPcpassDlg *d) {
        conventional.typeInto(d->Phrase);
        conventional.typeInto(d->Confirm);
        d->OkBtn->click();
    });
    got = AskConventionalPassphrase(nullptr);
    EXPECT_FALSE(got.isEmpty());
    WipeString(got);
    settle();
    hits = conventional.find(conventional.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "conventional:"
                                << qPrintable(vnotest::ScanSecret::describe(hits));

    const vnotest::ScanSecret decryption;
    whenShown<TPGPDPassDlg>([&decryption](TPGPDPassDlg *d) {
        decryption.typeInto(d->Phrase);
        QTest::keyClick(d->Phrase, Qt::Key_Return);
    });
    got = AskDecryptPassphrase(nullptr, StringList());
    EXPECT_EQ(got.size(), decryption.size());
    WipeString(got);
    settle();
    hits = decryption.find(decryption.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "decryption:" << qPrintable(vnotest::ScanSecret::describe(hits));
}

/*
 * Moves SMTP host profiles between key=value lists and list rows, converts passwords to and from
 * their stored form, and fills the proxy boxes. List items and box entries carry their bytes as
 * item data beside the displayed text; RowOfItem and BoxEntry read only that data, so entries have
 * to be put in through SetRowItem, AddBoxEntry or InsertBoxEntry. Both password directions take
 * their key files from passwordKeyPlaces. The one piece of state kept here between calls is the
 * modal hook, which ExecModal looks up each time it runs a window.
 */
#include "transport/profiles.h"

#include "platform/secrets/secrets.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <algorithm>

namespace {

// Roles from Qt::UserRole upwards are free for the application, and Qt does not display what they
// hold. Both are set on column 0.
constexpr int kCaptionRole = Qt::UserRole;
constexpr int kSubItemsRole = Qt::UserRole + 1;

// The order of an SMTP host row's sub-items.
const char *const kSmtpRowKeys[] = { "host", "userid", "port", "auth", "password", "tls" };

// A static inside the function is built on first use, so a hook can be set even during static
// initialization. The reference lets SetModalHook assign through it.
ModalHook &modalHook()
{
    static ModalHook hook;
    return hook;
}

// FillSMTPProxyBox and FillHTTPProxyBox differ only in the key, the flag and the word.
bool fillProxyBox(QComboBox *box, AnsiString &name, bool smtp)
{
    const char *key = smtp ? "smtpproxy" : "httpproxy";
    name = ReadIniText(SEC_SETTINGS, key, NO_PROXY);
    // A setting that is present but blank counts as no proxy as well; name then receives "none",
    // so the caller never gets a blank name.
    if (Trim(name).isEmpty())
        name = NO_PROXY;
    StringList names;
    // With no database open the list stays empty and the box gets "none" alone; a proxy named in
    // the settings then counts as missing and is warned about.
    if (VNDB) {
        if (smtp)
            ListProxiesByProtocol(VNDB, nullptr, &names, nullptr, nullptr);
        else
            ListProxiesByProtocol(VNDB, &names, nullptr, nullptr, nullptr);
    }
    FillProxyNames(box, names);
    // "none" is found at index 0, so only a named proxy can be missing. With proxies "b" and "A"
    // the box reads none, A, b: the setting "B" finds index 2, while "c" is not found and is
    // appended as index 3.
    int index = FindBoxEntry(box, name);
    if (index < 0) {
        // A list that could not be read from a damaged database says nothing of the proxy: the
        // damage has been reported.
        if (!(VNDB && VNDB->IsDamaged()))
            ShowMessageDlg(QApplication::activeWindow(),
                MissingProxyText(smtp ? "SMTP" : "HTTP", name), mtWarning, mbOK);
        index = AddMissingProxyEntry(box, name);
    }
    box->setCurrentIndex(index);
    return true;
}

} // namespace

// ---- passwords
// -----------------------------------------------------------------------------------

namespace {

SecretKeyPlaces passwordKeyPlaces()
{
    SecretKeyPlaces places;
    places.keyFile = SecretKeyFileName();
    // With no data directory the old name would be a bare file name, looked up in whatever
    // directory is current, so it is left out.
    if (!GetDataDir().isEmpty())
        places.oldKeyFiles.append(OldSecretKeyFileName());
    return places;
}

} // namespace

AnsiString OldSecretKeyFileName()
{
    // The two parts are joined as they stand, so the directory text has to end in its separator.
    return GetDataDir() + "vnsecret.key";
}

bool ProtectPassword(const AnsiString &plain, AnsiString &stored, AnsiString *error)
{
    return ProtectStoredSecret(passwordKeyPlaces(), plain, stored, error);
}

AnsiString UnprotectPassword(const AnsiString &stored)
{
    AnsiString plain;
    UnprotectStoredSecret(passwordKeyPlaces(), stored, plain);
    return plain;
}

// ---- names
// -----------------------------------------------------------------------------------------

const char *const BAD_PROFILE_NAME_TEXT
    = "Sorry, a Name can't hold '=', '[', ']', ':' or control characters,   \n"
      "nor begin or end with a blank!";

bool IsValidProfileName(const AnsiString &name)
{
    return IsValidRecordName(name, true);
}

// ---- manager rows
// --------------------------------------------------------------------------------

TProfileRow SmtpHostConfigToRow(const StringList &config)
{
    TProfileRow row;
    row.Caption = config.Values("key");
    // The password item is copied in the form the list holds it; nothing is unprotected on the way
    // into a row.
    for (const char *key : kSmtpRowKeys)
        row.SubItems.append(config.Values(key));
    return row;
}

// The bound 6 must match the length of kSmtpRowKeys. Sub-items a row lacks are set empty, which
// removes their keys: a row with four sub-items clears `password` and `tls`. Keys outside the
// row's seven are left alone.
void RowToSmtpHostConfig(const TProfileRow &row, StringList &config)
{
    config.SetValue("key", row.Caption);
    for (int i = 0; i < 6; ++i)
        config.SetValue(kSmtpRowKeys[i], i < row.SubItems.size() ? row.SubItems[i] : AnsiString());
}

void SetRowItem(QTreeWidgetItem *item, const TProfileRow &row)
{
    if (!item)
        return;
    item->setData(0, kCaptionRole, QByteArray(row.Caption));
    // RowOfItem asks the variant for exactly this list type; change one side and the other must
    // follow.
    QList<QByteArray> subs;
    for (const AnsiString &s : row.SubItems)
        subs.append(s);
    item->setData(0, kSubItemsRole, QVariant::fromValue(subs));
    item->setText(0, ToQString(row.Caption));
    // The column count comes from the tree, so an item not yet in one shows only its caption. With
    // three columns, sub-items 0 and 1 are shown and the rest live only in the item data. Columns
    // past the last sub-item are blanked, so an update leaves no old text behind.
    const int columns = item->treeWidget() ? item->treeWidget()->columnCount() : 1;
    for (int c = 1; c < columns; ++c)
        item->setText(c, c - 1 < row.SubItems.size() ? ToQString(row.SubItems[c - 1]) : QString());
}

TProfileRow RowOfItem(const QTreeWidgetItem *item)
{
    TProfileRow row;
    if (!item)
        return row;
    row.Caption = item->data(0, kCaptionRole).toByteArray();
    for (const QByteArray &s : item->data(0, kSubItemsRole).value<QList<QByteArray>>())
        row.SubItems.append(s);
    return row;
}

QTreeWidgetItem *SelectedRowItem(const QTreeWidget *list)
{
    const QList<QTreeWidgetItem *> selected
        = list ? list->selectedItems() : QList<QTreeWidgetItem *>();
    return selected.isEmpty() ? nullptr : selected.first();
}

// ---- choice boxes
// ----------------------------------------------------------------------------------

AnsiString BoxEntry(const QComboBox *box, int index)
{
    // Covers the index -1 that Qt reports when nothing is selected, which is how BoxText comes to
    // give an empty name.
    if (!box || index < 0 || index >= box->count())
        return AnsiString();
    return box->itemData(index).toByteArray();
}

AnsiString BoxText(const QComboBox *box)
{
    return box ? BoxEntry(box, box->currentIndex()) : AnsiString();
}

int FindBoxEntry(const QComboBox *box, const AnsiString &name)
{
    for (int i = 0; box && i < box->count(); ++i)
        if (AnsiSameText(BoxEntry(box, i), name))
            return i;
    return -1;
}

void AddBoxEntry(QComboBox *box, const AnsiString &name)
{
    box->addItem(ToQString(name), QByteArray(name));
}

void InsertBoxEntry(QComboBox *box, int index, const AnsiString &name)
{
    box->insertItem(index, ToQString(name), QByteArray(name));
}

void FillProxyNames(QComboBox *box, const StringList &names)
{
    // Sorts a copy, leaving the caller's list in its order. The sort is stable, so names that
    // differ only in case keep their relative order.
    QList<AnsiString> sorted = names.Items();
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const AnsiString &a, const AnsiString &b) { return AnsiCompareText(a, b) < 0; });
    box->clear();
    for (const AnsiString &n : sorted)
        AddBoxEntry(box, n);
    // Inserted after the sorting, so it stays first even before a name such as "alpha". Which
    // entry is selected is left to the caller, as fillProxyBox does with setCurrentIndex.
    InsertBoxEntry(box, 0, NO_PROXY);
}

AnsiString MissingProxyText(const char *kind, const AnsiString &name)
{
    return AnsiString("The ") + kind + " proxy you've been using, " + name
        + ", is missing! I won't  \nconnect without it: pick another proxy, or none.";
}

int AddMissingProxyEntry(QComboBox *box, const AnsiString &name)
{
    AddBoxEntry(box, name);
    return box->count() - 1;
}

bool FillSMTPProxyBox(QComboBox *box, AnsiString &name)
{
    return fillProxyBox(box, name, true);
}

bool FillHTTPProxyBox(QComboBox *box, AnsiString &name)
{
    return fillProxyBox(box, name, false);
}

// ---- editor fields
// ---------------------------------------------------------------------------------

void SetProfileEditOn(QLineEdit *edit, bool on)
{
    edit->setEnabled(on);
    // setColor without a colour group sets the role for all groups, so the colour also holds while
    // the edit is disabled. A default-built QPalette is the application's, which gives back the
    // normal colour when switched on.
    QPalette pal = edit->palette();
    const QWidget *parent = edit->parentWidget();
    pal.setColor(QPalette::Base,
        on ? QPalette().color(QPalette::Base)
           : (parent ? parent->palette().color(QPalette::Window)
                     : QPalette().color(QPalette::Window)));
    edit->setPalette(pal);
}

void ShowPasswordTyping(QLineEdit *password, const QCheckBox *hideBox)
{
    password->setEchoMode(hideBox->isChecked() ? QLineEdit::Password : QLineEdit::Normal);
}

void SetAuthFieldsOn(bool on, QLineEdit *userId, QLabel *userLabel, QLineEdit *password,
    QLabel *passwordLabel, QCheckBox *hideBox)
{
    SetProfileEditOn(userId, on);
    SetProfileEditOn(password, on);
    hideBox->setEnabled(on);
    if (!on) {
        // The box is ticked first because ShowPasswordTyping reads it. The direct call is needed
        // since setChecked sends no clicked signal. Switching on again does not untick the box, so
        // the typing stays hidden until the user asks to see it.
        hideBox->setChecked(true);
        ShowPasswordTyping(password, hideBox);
    }
    userLabel->setEnabled(on);
    passwordLabel->setEnabled(on);
}

bool ProtectTypedPassword(QWidget *owner, const QLineEdit *password, AnsiString &stored)
{
    AnsiString plain = FromQString(password->text());
    AnsiString error;
    const bool protectedOk = ProtectPassword(plain, stored, &error);
    // Wiped before the result is looked at, so the clear copy does not linger while the error box
    // waits for the user.
    WipeString(plain);
    if (!protectedOk) {
        ShowMessageDlg(owner, "Sorry, I couldn't protect the password for storing!   \n" + error,
            mtError, mbOK);
        return false;
    }
    return true;
}

// ---- closing with changes
// --------------------------------------------------------------------------

TSaveAnswer AskSaveChanges(QWidget *owner, const AnsiString &question, int &result)
{
    // result is read as well as written: it comes in as the way the window was closed, and changes
    // only when the user answers Yes. Any answer other than Yes or No counts as Stay.
    if (result == QDialog::Accepted)
        return TSaveAnswer::Save;
    const int answer = AskSaveChangesOnClose(owner, question);
    if (answer == mrNo)
        return TSaveAnswer::Discard;
    if (answer != mrYes)
        return TSaveAnswer::Stay;
    result = QDialog::Accepted;
    return TSaveAnswer::Save;
}

// ---- manager windows
// -------------------------------------------------------------------------------

AnsiString ManagerLayoutText(const QWidget *dlg, const QTreeWidget *list)
{
    // A window of 400 by 300 with columns 120 and 80 wide gives "400,300,120,80". The values are
    // told apart by position alone, so their order must not change.
    AnsiString text = IntToStr(dlg->width()) + ',' + IntToStr(dlg->height());
    for (int c = 0; c < list->columnCount(); ++c)
        text += ',' + IntToStr(list->columnWidth(c));
    return text;
}

// setFixedSize sets the minimum and the maximum alike, so unlocking has to lift both before the
// grip can be of use. Locking keeps the size the window has at that moment.
void SetManagerSizeable(QDialog *dlg, bool sizeable)
{
    if (sizeable) {
        dlg->setMinimumSize(0, 0);
        dlg->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        dlg->setSizeGripEnabled(true);
    } else {
        dlg->setSizeGripEnabled(false);
        dlg->setFixedSize(dlg->size());
    }
}

// ---- modal windows
// --------------------------------------------------------------------------------

void SetModalHook(ModalHook hook)
{
    // An empty hook tests as false in ExecModal, so passing one brings back the normal modal
    // display.
    modalHook() = std::move(hook);
}

int ExecModal(QDialog &dlg)
{
    if (modalHook())
        return modalHook()(dlg);
    return dlg.exec();
}

#pragma once

// SMTP host profiles and proxy profiles as the records `smtphosts` and `proxies` hold them:
// one line per profile, the name, "=" and the comma text of the profile's key=value items
// (StringList gives the comma text, Values and SetValue the item rules: keys found without
// regard to case, an empty value removes its item). Also here: the protected form of the
// stored passwords, the rows through which the two managers hold profiles, the proxy choice
// boxes, and the one way the profile windows are run modally.

#include "platform/text/stringlist.h"
#include "shell/global.h"

#include <QList>
#include <functional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QWidget;
class QTreeWidget;
class QTreeWidgetItem;

// The value of the default-proxy keys that means "no proxy".
inline constexpr const char *NO_PROXY = "none";

// ---- passwords
// -----------------------------------------------------------------------------------

// SecretKeyFileName (shell/global.h) names the key file of the protected passwords.
// Where earlier versions kept it (the data directory): its values still read.
AnsiString OldSecretKeyFileName();
// The stored form of a password the user typed: protected, or empty for an empty password.
// False (error filled, stored empty) when it cannot be protected; a password is never stored
// in clear.
bool ProtectPassword(const AnsiString &plain, AnsiString &stored, AnsiString *error = nullptr);
// The plain text of a stored password. A value of an older record that is not protected is
// plain already and is given back as it stands.
AnsiString UnprotectPassword(const AnsiString &stored);

// ---- names
// -----------------------------------------------------------------------------------------

// A profile name the user typed may become a record line's name and a "Host:" or "Proxy:"
// value: it must not be empty, nor hold the separator bytes, control characters, "=", "[",
// "]", ":" or leading or trailing blanks.
bool IsValidProfileName(const AnsiString &name);
extern const char *const BAD_PROFILE_NAME_TEXT;

// ---- manager rows
// --------------------------------------------------------------------------------

// A row of a manager's report list: the caption and the sub-items.
struct TProfileRow {
    AnsiString Caption;
    QList<AnsiString> SubItems;
    bool operator==(const TProfileRow &o) const
    {
        return Caption == o.Caption && SubItems == o.SubItems;
    }
};

// An SMTP host row: caption `key`; sub-items `host`, `userid`, `port`, `auth`, `password`,
// `tls` (exactly six; missing items give empty texts).
TProfileRow SmtpHostConfigToRow(const StringList &config);
// The profile of a row: the caption under `key`, then the six sub-items in their order.
void RowToSmtpHostConfig(const TProfileRow &row, StringList &config);

// A list item holds its row as bytes (the text it shows is only for the eye); the first
// visibleColumns - 1 sub-items are shown in the columns after the caption.
void SetRowItem(QTreeWidgetItem *item, const TProfileRow &row);
TProfileRow RowOfItem(const QTreeWidgetItem *item);
// The selected row of a list, or none.
QTreeWidgetItem *SelectedRowItem(const QTreeWidget *list);

// ---- choice boxes
// ----------------------------------------------------------------------------------

// Entries of the proxy choice boxes keep the profile names as bytes.
AnsiString BoxEntry(const QComboBox *box, int index);
// The current entry's name; empty when nothing is selected.
AnsiString BoxText(const QComboBox *box);
// Index of the entry equal to name without regard to case, or -1.
int FindBoxEntry(const QComboBox *box, const AnsiString &name);
void AddBoxEntry(QComboBox *box, const AnsiString &name);
void InsertBoxEntry(QComboBox *box, int index, const AnsiString &name);
// Empties the box and fills it with "none" followed by names in ascending order without
// regard to case.
void FillProxyNames(QComboBox *box, const StringList &names);

// Fill the box with "none" and the proxies that serve mail (`smtpproxy` "1") or downloads
// (`httpproxy` "1"), and select the default of settings key `smtpproxy` or `httpproxy`, which
// name receives. A default that names no such proxy is reported and stays chosen, as an entry
// of its own: nothing connects directly because a chosen proxy is missing (the step that would
// connect stops and names it). Always true; the box always holds "none".
bool FillSMTPProxyBox(QComboBox *box, AnsiString &name);
bool FillHTTPProxyBox(QComboBox *box, AnsiString &name);
// The warning that the chosen proxy of a kind ("SMTP", "HTTP") is missing.
AnsiString MissingProxyText(const char *kind, const AnsiString &name);
// Adds a chosen proxy that no longer exists as a last entry of its own; its index.
int AddMissingProxyEntry(QComboBox *box, const AnsiString &name);

// ---- editor fields
// ---------------------------------------------------------------------------------

// An edit that is switched off takes its parent's colour, one that is on the window colour.
void SetProfileEditOn(QLineEdit *edit, bool on);
// The password shows its letters only while the hide box is unticked.
void ShowPasswordTyping(QLineEdit *password, const QCheckBox *hideBox);
// The authentication tick of an editor: the user id and the password with their labels are on
// or off; switched off, the typing is hidden again.
void SetAuthFieldsOn(bool on, QLineEdit *userId, QLabel *userLabel, QLineEdit *password,
    QLabel *passwordLabel, QCheckBox *hideBox);
// The typed password in its stored form. False, after an error box, when it cannot be
// protected; the plain copy is wiped either way.
bool ProtectTypedPassword(QWidget *owner, const QLineEdit *password, AnsiString &stored);

// ---- closing with changes
// --------------------------------------------------------------------------

// A profile window with changes that closes other than by its Ok asks question: Yes saves as
// an Ok would (result becomes accepted), No closes without saving, Cancel keeps it open. Closed
// by its Ok it saves without asking.
enum class TSaveAnswer { Save, Discard, Stay };
TSaveAnswer AskSaveChanges(QWidget *owner, const AnsiString &question, int &result);

// ---- manager windows
// -------------------------------------------------------------------------------

// The stored layout of a manager as a text: width, height and the list's column widths.
AnsiString ManagerLayoutText(const QWidget *dlg, const QTreeWidget *list);
// "Resize dialog" lets the user size the window with a grip; "Lock size" fixes its size again.
void SetManagerSizeable(QDialog *dlg, bool sizeable);

// ---- modal windows
// --------------------------------------------------------------------------------

// Every profile window is run through ExecModal. Tests install a hook that drives the window
// (it sees the dialog before it would be shown) and returns the dialog's result; without a hook
// the window is shown modally.
using ModalHook = std::function<int(QDialog &)>;
void SetModalHook(ModalHook hook);
int ExecModal(QDialog &dlg);

#pragma once

// The known-header list: the header names a message may use (a spell check on headers before
// sending), kept in the database settings group `hdrs`, and the dialog that edits it.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QTextEdit;

// The built-in list, used whenever the stored group is empty (21 names, each with its colon).
extern const char *const BUILTIN_KNOWN_HEADERS;
// The explanation above the list.
extern const char *const KNOWN_HEADERS_EXPLANATION;

// Fills names with the known header names (one name with its colon per entry) from the database
// group `hdrs`; the built-in list when that leaves the list empty. Look-ups in a plain list
// ignore letter case.
void LoadKnownHeaders(StringList &names);

class TEHeadersDlg : public QDialog {
    Q_OBJECT
public:
    explicit TEHeadersDlg(QWidget *owner);
    ~TEHeadersDlg() override;

    // The names as the list shows them (sorted, letter case ignored).
    const StringList &Names() const { return m_names; }
    // Selects the name (letter case ignored); false when it is not listed.
    bool SelectName(const AnsiString &name);
    bool Saved() const { return m_saved; }

    void AddBtnClick();
    void DeleteBtnClick();
    void PopupResetClick();
    void HeaderListClick();
    void PopupMenuPopup();

    QTextEdit *RichEdit1 = nullptr;
    QLabel *Label3 = nullptr;
    QPushButton *NewBtn = nullptr;
    QPushButton *DeleteBtn = nullptr;
    QListWidget *HeaderList = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QMenu *PopupMenu = nullptr;
    QAction *PopupAdd = nullptr;
    QAction *PopupDelete = nullptr;
    QAction *PopupReset = nullptr;
    QAction *PopupResizedialog = nullptr;
    QAction *PopupLocksize = nullptr;

    // Closing: a changed list is stored (after asking when the user cancels).
    void done(int result) override;

private:
    void showNames(int selected);
    bool store();

    StringList m_names;
    AnsiString m_loaded;
    bool m_saved = false;
    AnsiString m_signature;
};

// Shows the known-header dialog; true when it wrote the list to the database.
bool ShowKnownHeaders(QWidget *owner);

#pragma once

// The common body of the draft and template pickers: a sorted list of stored names to pick
// from (open mode) or to choose the name to save under (save mode), with delete and rename.
// The dialogs only handle names; reading and writing the messages is the caller's work.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class TVNDB;

// Where the twin dialogs differ.
struct TNamePickerKind
{
    const char *caption;
    const char *listName;         // object name of the list
    const char *openPrompt;
    const char *savePrompt;
    const char *proposedPrefix;   // name proposed for an empty save field
    bool trimPicked;              // picked names lose their blanks at both ends
    bool integralHeight;
    int minimumWidth;
    bool label2Right;
    const char *deleteQuestion;   // followed by the name and "'. Are you sure? "
    const char *emptySaveMessage;
    const char *renameCaption;
    const char *helpTopic;
    const char *windowKey;
    const char *locksizeCaption;
    bool (*list)(TVNDB *, StringList &);
    bool (*remove)(TVNDB *, const AnsiString &);
    bool (*rename)(TVNDB *, const AnsiString &, const AnsiString &);
};

class TNamePickerDlg : public QDialog {
    Q_OBJECT
public:
    TNamePickerDlg(QWidget *owner, const TNamePickerKind &kind);
    ~TNamePickerDlg() override;

    // Open mode: the list only; prompt in Label1 (empty: the kind's own).
    void SetOpenMode(const AnsiString &prompt = AnsiString());
    // Save mode: the name field holds the current name and has the focus; Ok is usable.
    void SetSaveMode(const AnsiString &currentName);
    bool SaveMode() const { return m_saveMode; }

    const StringList &Names() const { return m_names; }
    // Selects a listed name (letter case ignored) as a click would; false when not listed.
    bool SelectName(const AnsiString &name);
    AnsiString SelectedName() const;
    // The answer after the dialog ended with Ok: the picked name (open mode) or the save name.
    AnsiString Answer() const;

    void FormShow();
    void ListClick();
    void Open1Click();
    void Delete1Click();
    void Rename1Click();
    void PopupMenu1Popup();

    QLabel *Label1 = nullptr;
    QListWidget *List = nullptr;   // DraftList or TempList
    QPushButton *RenameBtn = nullptr;
    QPushButton *DeleteBtn = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *SaveName = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *Help = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Delete1 = nullptr;
    QAction *Rename1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    void done(int result) override;

protected:
    void showEvent(QShowEvent *e) override;
    // The keyboard picks as a click does: see the source.
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void showNames(int selected);

    const TNamePickerKind &m_kind;
    StringList m_names;
    bool m_saveMode = false;
    AnsiString m_signature;
};

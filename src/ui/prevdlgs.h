#pragma once

// The preview window: shows an outgoing message as it stands between two steps of the send path
// and lets the user continue (Ok) or cancel the send.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;

class TPrevDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPrevDlg(QWidget *owner);
    ~TPrevDlg() override;

    void PopupMenuPopup();

    QPlainTextEdit *Display = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QMenu *PopupMenu = nullptr;
    QAction *Copy1 = nullptr;
    QAction *Selectall1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    // A close with any result but Ok asks whether the send is to be cancelled.
    void done(int result) override;

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    AnsiString m_signature;
};

// Shows the lines (only read) in a modal window captioned " Preview -- " + title, scrolled to the
// top. 1 when the user chose Ok (continue), 2 for any other close (cancel the send).
int ShowPreview(QWidget *owner, const AnsiString &title, const StringList &lines);

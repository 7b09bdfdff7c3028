#pragma once

// The question for an article whose "Followup-To: poster" header asks for replies by mail.

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

class TFollow2PostDlg : public QDialog {
    Q_OBJECT
public:
    explicit TFollow2PostDlg(QWidget *owner);

    QLabel *Heading = nullptr;
    QLabel *Explanation = nullptr;
    QCheckBox *ReplyBox = nullptr;
    QCheckBox *FollowBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
};

// Modal " Special Header" dialog. On Ok returns true and writes the two boxes' states into the
// flags (reply to the author, follow up to the newsgroup); on Cancel returns false and leaves
// the flags as they were.
bool AskFollowupToPoster(QWidget *owner, bool &replyToAuthor, bool &followupToNewsgroup);

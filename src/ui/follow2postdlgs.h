#pragma once

// The question for an article whose "Followup-To: poster" header asks for replies by mail.

class QWidget;

// Modal " Special Header" dialog. On Ok returns true and writes the two boxes' states into the
// flags (reply to the author, follow up to the newsgroup); on Cancel returns false and leaves
// the flags as they were.
bool AskFollowupToPoster(QWidget *owner, bool &replyToAuthor, bool &followupToNewsgroup);

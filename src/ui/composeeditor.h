#pragma once

// The compose window's editor: a plain text editor that takes pasted and dropped text whole, or
// refuses it at once in a box when it holds a line the editor can't lay out in reasonable time;
// and the one door through which every whole text (a draft, a template, a reply, a queued
// message, a recovery copy, the default message) goes into it, under the same rule.

#include <QPlainTextEdit>

// The longest run of characters without a break (a blank, a tab or a line end) that a pasted
// text would make where it lands: with the run that ends where it goes in and the one that
// starts where it ends.
qsizetype LongestUnbrokenRun(const QString &before, const QString &text, const QString &after);

// The longest such run a paste may make. Laying out a line without a place to break it costs the
// square of its length (200,000 characters keep the window busy for seconds); a mail line holds
// at most 998 characters anyway.
constexpr qsizetype kMaxPastedRun = 10000;

// Puts text in at the editor's cursor, in place of the selection, as typed text would go; or,
// when it would make a run longer than kMaxPastedRun, shows a box that says so and leaves the
// editor as it was. True when the text went in (a long text goes in as SetEditorText's does,
// as one undoable step; false too when the program began to end before all of it was in).
bool InsertPastedText(QPlainTextEdit *editor, const QString &text);

// The length of the lines BreakLongRuns makes: the longest a mail line can be.
constexpr qsizetype kBrokenRunLength = 998;

// text with a line break put into every run without a break after each kBrokenRunLength
// characters (nothing else changed, nothing left out).
QString BreakLongRuns(const QString &text);

enum class EditorEntry { AsIs, Broken, Refused };

// The door of a whole text into the editor. A text the editor can lay out goes in as it is. One
// with a run longer than kMaxPastedRun is shown only with the user's consent, with its long runs
// broken (text is then the broken form); otherwise it is refused: what names the text ("The
// draft 'x'"), kept says where it stays as it is ("It stays in the drafts as it is."). A
// question the program's end cancels refuses.
EditorEntry AdmitToEditor(QWidget *owner, QString &text, const QString &what, const QString &kept);

// Replaces the editor's whole text with one the door admitted, as one edit, without undo. A long
// text goes in a piece at a time, the loop running between pieces with user input held back;
// false when the program began to end before all of it was in.
bool SetEditorText(QPlainTextEdit *editor, const QString &text);

class TComposeEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TComposeEditor(QWidget *parent = nullptr);

    // A long text going in a piece at a time (the loop runs meanwhile): where it goes in and how
    // much of the document it has made so far (characters of the document: a CR LF is one).
    struct Insertion {
        bool running = false;
        int at = 0;
        qsizetype inserted = 0;
    };
    Insertion m_insertion;
    bool Inserting() const { return m_insertion.running; }
    // The editor's text without what a running insertion has put in so far: the text as it was
    // before it, but for a selection the insertion replaced.
    QString TextBeforeInsertion() const;

signals:
    // Around an insertion a piece at a time (the loop runs between the pieces).
    void insertionStarted();
    void insertionEnded();

protected:
    // Every paste the editor takes itself (its own keys, the middle button, a drop) comes here.
    void insertFromMimeData(const QMimeData *source) override;
};

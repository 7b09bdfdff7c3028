#pragma once

// The compose window's editor: a plain text editor that takes pasted and dropped text whole, or
// refuses it at once in a box when it holds a line the editor can't lay out in reasonable time.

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
// editor as it was. True when the text went in.
bool InsertPastedText(QPlainTextEdit *editor, const QString &text);

class TComposeEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TComposeEditor(QWidget *parent = nullptr);

protected:
    // Every paste the editor takes itself (its own keys, the middle button, a drop) comes here.
    void insertFromMimeData(const QMimeData *source) override;
};

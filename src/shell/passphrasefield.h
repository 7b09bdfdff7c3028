#pragma once

// The edit field every passphrase dialog types its secret into.

#include "platform/text/ansistring.h"

#include <QColor>
#include <QPlainTextEdit>

// A multi-line field for a secret that refuses the Enter key: Return presses the dialog's
// default button instead. Pasted line breaks are dropped; no undo history, no context menu.
class TPassphraseField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TPassphraseField(QWidget *parent);
    // The text as 8-bit bytes (a copy the caller wipes).
    AnsiString Text() const;
    // Whether every letter typed survives as 8-bit text. Letters it cannot hold would all
    // become "?": the secret would be other (and weaker) than the one typed.
    bool Representable() const;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void insertFromMimeData(const QMimeData *source) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
};

// Hidden typing: the field's letters take its background colour while hide is on, else the
// colour they had when the dialog was made.
void ApplyHiddenTyping(QPlainTextEdit *field, bool hide, const QColor &shownColour);

// Keeps a secret inside its field (a passphrase field or a password line edit, hidden or shown):
// nothing can be selected, copied, cut or dragged out of it, so it never reaches the clipboard
// or the X11 primary selection. Typing, pasting in and deleting work as before.
void GuardSecretField(QWidget *field);

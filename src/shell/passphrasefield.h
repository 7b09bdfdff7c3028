#pragma once

// The edit field every passphrase dialog types its secret into.

#include "platform/text/ansistring.h"

#include <QColor>
#include <QLineEdit>
#include <QPlainTextEdit>

// A multi-line field for a secret that refuses the Enter key: Return presses the dialog's
// default button instead. Pasted line breaks are dropped; no undo history, no context menu.
// Every buffer in which the toolkit keeps the text on the way (each state of the document's
// store, the text each layout was made of) is kept until Wipe() overwrites it, so no copy of
// the secret is ever freed unwiped.
class TPassphraseField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TPassphraseField(QWidget *parent);
    ~TPassphraseField() override;
    // The text as 8-bit bytes (a copy the caller wipes).
    AnsiString Text() const;
    // Whether every letter typed survives as 8-bit text. Letters it cannot hold would all
    // become "?": the secret would be other (and weaker) than the one typed.
    bool Representable() const;
    // Overwrites the field's text with as many blanks as it had letters, and every copy of it
    // the toolkit made meanwhile with zeros.
    void Wipe();

protected:
    bool event(QEvent *e) override;
    bool viewportEvent(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void insertFromMimeData(const QMimeData *source) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;

private:
    // Takes a share of the document's store and of each layout's text: the toolkit then copies
    // rather than frees them at the next change, and the copies it leaves are ours to wipe.
    void holdCopies();
    QList<QString> m_held;
};

// Hidden typing: the field's letters take its background colour while hide is on, else the
// colour they had when the dialog was made.
void ApplyHiddenTyping(QPlainTextEdit *field, bool hide, const QColor &shownColour);

// Keeps a secret inside its field (a passphrase field or a password line edit, hidden or shown):
// nothing can be selected, copied, cut or dragged out of it, so it never reaches the clipboard
// or the X11 primary selection. Typing, pasting in and deleting work as before.
void GuardSecretField(QWidget *field);
// For a guarded line edit: take a share of every text it holds now, and wipe the ones it has
// dropped since it was guarded (each is then ours alone). Without a guard, nothing.
void HoldSecretFieldCopies(QLineEdit *edit);
void WipeSecretFieldCopies(QLineEdit *edit);

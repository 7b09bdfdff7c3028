#include "passphrasefield.h"

#include "shell/utility.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>

TPassphraseField::TPassphraseField(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A menu would offer to copy the secret out.
    setContextMenuPolicy(Qt::NoContextMenu);
}

AnsiString TPassphraseField::Text() const
{
    QString q = toPlainText();
    AnsiString a = FromQString(q);
    WipeString(q);
    return a;
}

bool TPassphraseField::Representable() const
{
    QString typed = toPlainText();
    AnsiString bytes = FromQString(typed);
    QString back = ToQString(bytes);
    const bool same = back == typed;
    WipeString(bytes);
    WipeString(back);
    WipeString(typed);
    return same;
}

void TPassphraseField::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The field takes no line break: Enter is the dialog's default button.
        for (QPushButton *b : window()->findChildren<QPushButton *>()) {
            if (b->isDefault() && b->isEnabled() && b->isVisible()) {
                b->click();
                break;
            }
        }
        e->accept();
        return;
    case Qt::Key_Escape:
        e->ignore(); // the dialog's cancel
        return;
    default:
        break;
    }
    QPlainTextEdit::keyPressEvent(e);
}

bool TPassphraseField::canInsertFromMimeData(const QMimeData *source) const
{
    return source && source->hasText();
}

void TPassphraseField::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    QString text = source->text();
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    insertPlainText(text);
    WipeString(text);
}

void ApplyHiddenTyping(QPlainTextEdit *field, bool hide, const QColor &shownColour)
{
    QPalette pal = field->palette();
    const QColor base = pal.color(QPalette::Base);
    pal.setColor(QPalette::Text, hide ? base : shownColour);
    // A selection would show the letters again.
    const QPalette app = field->window()->palette();
    pal.setColor(QPalette::Highlight, hide ? base : app.color(QPalette::Highlight));
    pal.setColor(QPalette::HighlightedText, hide ? base : app.color(QPalette::HighlightedText));
    field->setPalette(pal);
}

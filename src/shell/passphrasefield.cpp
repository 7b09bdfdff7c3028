#include "passphrasefield.h"

#include "shell/utility.h"

#include "platform/ui/qtinternals.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>

#include <QTextBlock>
#include <QTextLayout>

// The toolkit keeps a document's text in a store that only grows, and each block's layout in a
// text of its own; neither is reachable through the public interface. They are reached only
// when the toolkit running is the one built against (their layout is private to it); under any
// other the field works as well, and wipes what it can reach.
#include <QtGui/private/qtextdocument_p.h>
#include <QtGui/private/qtextengine_p.h>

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
    // An input method is told it is a secret: nothing learnt, suggested or remembered.
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText
        | Qt::ImhNoAutoUppercase);
    GuardSecretField(this);
    // After each change the store is shared again, so the next change copies it.
    connect(document(), &QTextDocument::contentsChange, this, [this] { holdCopies(); });
}

TPassphraseField::~TPassphraseField()
{
    // The window around the field is being taken down: nobody is told of the change.
    blockSignals(true);
    Wipe();
    // What the document says while it goes concerns nobody here.
    disconnect(document(), nullptr, this, nullptr);
}

void TPassphraseField::holdCopies()
{
    auto hold = [this](const QString &s) {
        if (s.isEmpty())
            return;
        for (const QString &h : std::as_const(m_held))
            if (h.constData() == s.constData())
                return;
        m_held << s;
    };
    QTextDocument *doc = document();
    if (!doc || !qtinternals::Usable())
        return;
    if (const QTextDocumentPrivate *d = QTextDocumentPrivate::get(doc))
        hold(d->buffer());
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        QTextLayout *layout = b.layout();
        if (!layout)
            continue;
        // A layout that keeps what it made keeps its text until the block changes, which is
        // after the next call here; one that does not would make and drop a copy at every use.
        layout->setCacheEnabled(true);
        if (layout->engine() && layout->engine()->layoutData)
            hold(layout->engine()->layoutData->string);
    }
}

void TPassphraseField::Wipe()
{
    holdCopies();
    if (!document()->isEmpty()) {
        QString old = toPlainText();
        setPlainText(QString(old.size(), QLatin1Char(' ')));
        WipeString(old);
    }
    document()->clearUndoRedoStacks();
    // The document and its layouts hold new texts now: each kept copy is ours alone.
    for (QString &h : m_held)
        WipeString(h);
    m_held.clear();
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

bool TPassphraseField::event(QEvent *e)
{
    // A layout's text is dropped as soon as the document changes or is laid out anew (a key,
    // an input method, a new size or font): taken before anything of that can happen.
    holdCopies();
    return QPlainTextEdit::event(e);
}

bool TPassphraseField::viewportEvent(QEvent *e)
{
    holdCopies();
    return QPlainTextEdit::viewportEvent(e);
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

namespace {

// Every key sequence that copies, cuts or selects text.
bool selectsOrCopies(const QKeyEvent *e)
{
    static const QKeySequence::StandardKey keys[] = { QKeySequence::Copy, QKeySequence::Cut,
        QKeySequence::SelectAll, QKeySequence::SelectNextChar, QKeySequence::SelectPreviousChar,
        QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord,
        QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine,
        QKeySequence::SelectNextPage, QKeySequence::SelectPreviousPage,
        QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock,
        QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument };
    for (QKeySequence::StandardKey k : keys)
        if (e->matches(k))
            return true;
    return false;
}

class TSecretFieldGuard : public QObject {
public:
    explicit TSecretFieldGuard(QObject *parent)
        : QObject(parent)
    {
    }
    // The edit's control, made before its guard, is gone before it: what was kept is ours
    // alone by then (a text another edit was given stays its own).
    ~TSecretFieldGuard() override { wipe(); }

    // A line edit's text and the text it shows (the letters themselves while typing is shown)
    // are replaced, never changed in place, at each change: with a share taken before every
    // event, each one it drops stays here to be wiped.
    void hold(const QLineEdit *edit)
    {
        for (const QString &s : { edit->text(), edit->displayText() }) {
            if (s.isEmpty())
                continue;
            bool known = false;
            for (const QString &h : std::as_const(held))
                known = known || h.constData() == s.constData();
            if (!known)
                held << s;
        }
    }
    void wipe()
    {
        for (QString &h : held)
            WipeString(h);
        held.clear();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (auto *edit = qobject_cast<QLineEdit *>(watched))
            hold(edit);
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            if (selectsOrCopies(static_cast<QKeyEvent *>(e))) {
                // Taken here, so no shortcut of the window sees it either.
                e->accept();
                return true;
            }
            return false;
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
            // A double (or triple) click selects words; a menu offers Copy.
            return true;
        case QEvent::MouseButtonPress:
            // Shift and a click would select up to the click.
            return static_cast<QMouseEvent *>(e)->modifiers() & Qt::ShiftModifier;
        case QEvent::MouseMove:
            // Dragging selects, or carries a selection away.
            return static_cast<QMouseEvent *>(e)->buttons() != Qt::NoButton;
        default:
            return QObject::eventFilter(watched, e);
        }
    }

private:
    QList<QString> held;
};

TSecretFieldGuard *guardOf(QLineEdit *edit)
{
    if (edit)
        for (QObject *child : edit->children())
            if (auto *guard = dynamic_cast<TSecretFieldGuard *>(child))
                return guard;
    return nullptr;
}

} // namespace

void HoldSecretFieldCopies(QLineEdit *edit)
{
    if (TSecretFieldGuard *guard = guardOf(edit))
        guard->hold(edit);
}

void WipeSecretFieldCopies(QLineEdit *edit)
{
    if (TSecretFieldGuard *guard = guardOf(edit))
        guard->wipe();
}

void GuardSecretField(QWidget *field)
{
    auto *guard = new TSecretFieldGuard(field);
    field->installEventFilter(guard);
    if (auto *area = qobject_cast<QAbstractScrollArea *>(field))
        area->viewport()->installEventFilter(guard);
    // Whatever else would select (a find, an input method), the selection is dropped at once.
    if (auto *edit = qobject_cast<QLineEdit *>(field)) {
        edit->setDragEnabled(false);
        QObject::connect(edit, &QLineEdit::selectionChanged, edit, [edit] {
            if (edit->hasSelectedText())
                edit->deselect();
        });
    } else if (auto *text = qobject_cast<QPlainTextEdit *>(field)) {
        QObject::connect(text, &QPlainTextEdit::selectionChanged, text, [text] {
            QTextCursor c = text->textCursor();
            if (c.hasSelection()) {
                c.clearSelection();
                text->setTextCursor(c);
            }
        });
    }
}

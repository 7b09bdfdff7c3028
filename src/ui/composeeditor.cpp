#include "ui/composeeditor.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"

#include <QLocale>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>

namespace {

bool isBreak(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
        || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// The run without a break at the end of s, and at its start.
qsizetype trailingRun(const QString &s)
{
    qsizetype n = 0;
    while (n < s.size() && !isBreak(s[s.size() - 1 - n]))
        ++n;
    return n;
}

qsizetype leadingRun(const QString &s)
{
    qsizetype n = 0;
    while (n < s.size() && !isBreak(s[n]))
        ++n;
    return n;
}

} // namespace

qsizetype LongestUnbrokenRun(const QString &before, const QString &text, const QString &after)
{
    // Every text that enters the editor is read here once, megabytes of it at times: the loop
    // looks at each character once, as plainly as it can be put.
    qsizetype longest = 0, run = trailingRun(before);
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = p + text.size();
    for (; p != end; ++p) {
        const char16_t c = *p;
        const bool isBlank = c <= u' '
            ? (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
            : (c == u'\u2028' || c == u'\u2029');
        if (isBlank) {
            if (run > longest)
                longest = run;
            run = 0;
        } else {
            ++run;
        }
    }
    return qMax(longest, run + leadingRun(after));
}

namespace {

// How much of a text goes into the document at a time: a piece the toolkit takes in a few
// hundredths of a second; between pieces the windows paint, timers run and a logout is heard.
constexpr qsizetype kPieceLength = 256 * 1024;

// Where the piece that starts at from ends: after the first line end at least kPieceLength
// characters on, or there when no line ends soon after; never inside a surrogate pair, nor
// between a CR and its LF (which would make two line ends of one).
qsizetype pieceEnd(const QString &text, qsizetype from)
{
    if (text.size() - from <= kPieceLength)
        return text.size();
    qsizetype end = from + kPieceLength;
    const qsizetype nl = text.indexOf(QLatin1Char('\n'), end);
    if (nl >= 0 && nl - end < kPieceLength)
        return nl + 1;
    while (end < text.size() && (text[end - 1].isHighSurrogate() || text[end - 1] == u'\r'))
        ++end;
    return end;
}

// Puts text in at the cursor (in place of its selection) a piece at a time, the loop running
// between pieces with user input held back (delivered, in order, once all of it is in). Undoable
// as one step when the document keeps undo. Stops when the program begins to end; how much went
// in is in the editor's record of the insertion meanwhile. True when all of it went in.
bool insertInPieces(QPlainTextEdit *editor, QTextCursor &cursor, const QString &text)
{
    auto *compose = qobject_cast<TComposeEditor *>(editor);
    if (compose)
        compose->m_insertion = { true, cursor.selectionStart(), 0 };
    qsizetype from = 0;
    bool first = true;
    const auto nextPiece = [&] {
        if (!first && ApplicationTerminated())
            return true;
        const qsizetype end = pieceEnd(text, from);
        if (first)
            cursor.beginEditBlock();
        else
            cursor.joinPreviousEditBlock();
        first = false;
        cursor.insertText(text.mid(from, end - from));
        cursor.endEditBlock();
        from = end;
        if (compose)
            compose->m_insertion.inserted = cursor.position() - compose->m_insertion.at;
        return from >= text.size();
    };
    if (text.size() <= kPieceLength) {
        nextPiece();   // one piece: nothing to wait between
    } else {
        if (compose)
            emit compose->insertionStarted();
        WaitHoldingInput(nextPiece);
        if (compose)
            emit compose->insertionEnded();
    }
    if (compose)
        compose->m_insertion = {};
    return from >= text.size();
}

} // namespace

bool InsertPastedText(QPlainTextEdit *editor, const QString &text)
{
    QTextCursor cursor = editor->textCursor();
    const QTextBlock first = editor->document()->findBlock(cursor.selectionStart());
    const QTextBlock last = editor->document()->findBlock(cursor.selectionEnd());
    const QString before = first.text().left(cursor.selectionStart() - first.position());
    const QString after = last.text().mid(cursor.selectionEnd() - last.position());
    const qsizetype run = LongestUnbrokenRun(before, text, after);
    if (run > kMaxPastedRun) {
        // Said at once, before the toolkit lays anything out: the text already there stays.
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::DefaultNumberOptions);
        ShowUnicodeMessageDlg(editor->window(),
            QStringLiteral("The text you're pasting would make a line with %1 characters in a row "
                           "and no blank among them. The editor would stop for minutes to lay out a "
                           "line that long, and mail can't carry it as one line (a mail line holds "
                           "at most 998 characters).\n\n"
                           "I haven't pasted it: your text is as it was. Please break the text into "
                           "shorter lines (at most %2 characters without a blank) and paste it again.")
                .arg(c.toString(run), c.toString(kMaxPastedRun)),
            mtError, mbOK);
        return false;
    }
    const bool whole = insertInPieces(editor, cursor, text);
    editor->setTextCursor(cursor);
    editor->ensureCursorVisible();
    return whole;
}

QString BreakLongRuns(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / kBrokenRunLength + 1);
    qsizetype run = 0;
    for (const QChar c : text) {
        if (isBreak(c)) {
            run = 0;
        } else if (run == kBrokenRunLength) {
            out.append(QLatin1Char('\n'));
            run = 1;
        } else {
            ++run;
        }
        out.append(c);
    }
    return out;
}

EditorEntry AdmitToEditor(QWidget *owner, QString &text, const QString &what, const QString &kept)
{
    const qsizetype run = LongestUnbrokenRun(QString(), text, QString());
    if (run <= kMaxPastedRun)
        return EditorEntry::AsIs;
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::DefaultNumberOptions);
    // Asked before the editor holds any of it: the editor keeps what it had until the answer.
    const int answer = ShowUnicodeMessageDlg(owner,
        QStringLiteral("%1 holds a line with %2 characters in a row and no blank among them. The "
                       "editor would stop for minutes to lay out a line that long, and mail can't "
                       "carry it as one line (a mail line holds at most 998 characters).\n\n"
                       "Shall I show it with each such line broken into lines of %3 characters? "
                       "Nothing of the text is left out; the broken lines are what you then save, "
                       "queue or send.\n\n"
                       "No leaves it out of the editor. %4")
            .arg(what, c.toString(run), c.toString(kBrokenRunLength), kept),
        mtConfirmation, mbYesNo, mrNo);
    if (answer != mrYes)
        return EditorEntry::Refused;
    text = BreakLongRuns(text);
    return EditorEntry::Broken;
}

bool SetEditorText(QPlainTextEdit *editor, const QString &text)
{
    // As setPlainText would, without undo, but a piece at a time: the toolkit takes a document
    // of megabytes in seconds, in which the windows would not answer.
    QTextDocument *doc = editor->document();
    const bool undo = doc->isUndoRedoEnabled();
    editor->setUpdatesEnabled(false);
    editor->clear();
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    const bool whole = insertInPieces(editor, cursor, text);
    doc->setUndoRedoEnabled(undo);
    editor->setUpdatesEnabled(true);
    return whole;
}

TComposeEditor::TComposeEditor(QWidget *parent)
    : QPlainTextEdit(parent)
{
}

QString TComposeEditor::TextBeforeInsertion() const
{
    QString text = document()->toRawText();
    if (m_insertion.running)
        text.remove(m_insertion.at, m_insertion.inserted);
    return text;
}

void TComposeEditor::insertFromMimeData(const QMimeData *source)
{
    if (!source || isReadOnly() || !source->hasText())
        return;
    InsertPastedText(this, source->text());
}

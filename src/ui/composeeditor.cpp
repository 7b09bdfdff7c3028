#include "ui/composeeditor.h"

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
    qsizetype longest = 0, run = trailingRun(before);
    for (const QChar c : text) {
        if (isBreak(c)) {
            longest = qMax(longest, run);
            run = 0;
        } else {
            ++run;
        }
    }
    return qMax(longest, run + leadingRun(after));
}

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
    cursor.insertText(text);
    editor->setTextCursor(cursor);
    editor->ensureCursorVisible();
    return true;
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

void SetEditorText(QPlainTextEdit *editor, const QString &text)
{
    editor->setUpdatesEnabled(false);
    editor->setPlainText(text);
    editor->setUpdatesEnabled(true);
}

TComposeEditor::TComposeEditor(QWidget *parent)
    : QPlainTextEdit(parent)
{
}

void TComposeEditor::insertFromMimeData(const QMimeData *source)
{
    if (!source || isReadOnly() || !source->hasText())
        return;
    InsertPastedText(this, source->text());
}

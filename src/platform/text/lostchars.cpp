/*
 * One walk over the text counts line feeds and hands each unconvertible character to a callback,
 * whose result decides whether the walk goes on. One search gathers distinct characters and can
 * stop early; the other gathers line numbers and runs to the end.
 */
#include "platform/text/lostchars.h"

#include "platform/text/ansistring.h"

#include <algorithm>

namespace {

// Calls found(character, line) for each character of text that FromQString would turn into
// '?', in order, until found returns false.
template <typename Found> void walkLostChars(const QString &text, Found found)
{
    int line = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (ch == QLatin1Char('\n'))
            ++line;
        const char16_t u = ch.unicode();
        // These code points equal their cp1252 bytes, so the costlier trial conversion is skipped;
        // U+20AC, for instance, goes on to it.
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
            continue;
        QString one;
        // A surrogate pair lies beyond cp1252, so it is reported whole, without a trial.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            one = text.mid(i, 2);
            ++i;
        } else if (FromQString(QString(ch)) == "?" && ch != QLatin1Char('?')) {
            one = ch;
        } else {
            continue;
        }
        if (!found(one, line))
            return;
    }
}

} // namespace

QList<LostChar> FindLostChars(const QString &text, int max)
{
    QList<LostChar> found;
    if (max <= 0)
        return found;
    walkLostChars(text, [&](const QString &one, int line) {
        if (std::none_of(found.begin(), found.end(),
                         [&one](const LostChar &l) { return l.text == one; }))
            found.append({one, line});
        return found.size() < max;
    });
    return found;
}

QList<int> LinesWithLostChars(const QString &text)
{
    QList<int> lines;
    walkLostChars(text, [&](const QString &, int line) {
        // Line numbers never decrease, so comparing with the last one is enough to prevent
        // duplicates.
        if (lines.isEmpty() || lines.last() != line)
            lines.append(line);
        return true;
    });
    return lines;
}

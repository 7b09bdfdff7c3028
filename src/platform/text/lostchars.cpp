#include "platform/text/lostchars.h"

#include "platform/text/ansistring.h"

#include <algorithm>

QList<LostChar> FindLostChars(const QString &text, int max)
{
    QList<LostChar> found;
    int line = 1;
    for (qsizetype i = 0; i < text.size() && found.size() < max; ++i) {
        const QChar ch = text[i];
        if (ch == QLatin1Char('\n'))
            ++line;
        const char16_t u = ch.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
            continue;
        QString one;
        if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            one = text.mid(i, 2);
            ++i;
        } else if (FromQString(QString(ch)) == "?" && ch != QLatin1Char('?')) {
            one = ch;
        } else {
            continue;
        }
        if (std::none_of(found.begin(), found.end(), [&one](const LostChar &l) { return l.text == one; }))
            found.append({one, line});
    }
    return found;
}

#pragma once

// Characters that cp1252 cannot hold, found in a widget's text before it becomes cp1252 bytes
// (FromQString turns each into '?').

#include <QList>
#include <QString>

// A character and the line (from 1) where it first occurs.
struct LostChar
{
    QString text;
    int line = 0;
};
// The characters of text that FromQString would turn into '?', each once, in the order they
// first occur; at most max of them.
QList<LostChar> FindLostChars(const QString &text, int max);
// The lines (from 1, ascending) that hold at least one such character.
QList<int> LinesWithLostChars(const QString &text);

#pragma once

// Looks for a secret in the process's own writable memory: heap, stacks, the data of every
// library. The secret itself is held only masked, so the search finds the program's copies and
// never its own.

#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

namespace vnotest {

class ScanSecret {
public:
    // letters random letters and digits, with an "é" and a "€" among them (they differ between
    // UTF-16, UTF-8, Latin-1 and cp1252).
    explicit ScanSecret(int letters = 14);

    int size() const { return int(m_masked.size()); }
    // Types the secret into the widget key by key, as the keyboard would; no whole copy of it is
    // made on the way.
    void typeInto(QWidget *widget) const;
    // Sends the secret to the widget as one key press whose text is all of it (as an input
    // method hands on a word); the event's own text is wiped once the widget has had it, so
    // only copies others made of it remain.
    void sendAsOneKey(QWidget *widget) const;

    struct Hit {
        quintptr address = 0;
        const char *form = ""; // "UTF-16LE", "UTF-8", "cp1252", "Latin-1"
        int letters = 0; // how many letters of the secret, in a row, lie there
        QString region; // the mapping's name (or "anonymous")
        QString origin; // where the block holding it was made and freed, when known
    };
    // Runs program with arguments, the secret (cp1252, no line end) readable on its standard
    // input: the secret is put together only in the child, after the fork and before it becomes
    // the program, so this process never holds it whole. True when the program ended with 0.
    bool runWithSecret(const QString &program, const QStringList &arguments) const;

    // Every place that holds at least minLetters letters of the secret in a row, in any of its
    // forms. Pass the whole size for whole copies only.
    QList<Hit> find(int minLetters) const;

    static QString describe(const QList<Hit> &hits);

private:
    QList<char32_t> m_masked; // each letter xor m_key
    char32_t m_key = 0;
};

} // namespace vnotest

#pragma once

// A database of about megabytes MB: mailbox messages of random text, which the store's
// compression can't shrink much.

#include "store/vndbs.h"

#include <random>

inline bool FillDatabase(TVNDB *db, int megabytes)
{
    std::mt19937 rng(12345);
    static const char kAlphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int n = 0;
    while (db->GetMemoryStream()->Size() < qint64(megabytes) * 1024 * 1024) {
        StringList lines { "From: old@sender.example", "Subject: stored " + IntToStr(n), "" };
        for (int i = 0; i < 300; ++i) {
            AnsiString line(76, ' ');
            for (char &c : line)
                c = kAlphabet[rng() % 64];
            lines.Add(line);
        }
        if (!WriteMailboxMessage(db, "archive", "m" + IntToStr(n++), lines))
            return false;
    }
    return true;
}

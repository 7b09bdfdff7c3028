#pragma once

#include <QIcon>
#include <QString>

// An icon whose file is read on a thread of its own: finding the image readers and decoding the
// file (several milliseconds) happen while the program goes on starting instead of before its
// first window. Whatever asks the icon for its sizes or a picture first waits for the read; an
// unreadable file gives a null icon. Every mode and state shows the same picture (it serves as
// the program's window icon).
QIcon IconReadOnThread(const QString &fileName);

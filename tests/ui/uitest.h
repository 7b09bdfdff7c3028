#pragma once

// Shared pieces of the dialog tests: a data directory of its own with an in-memory database,
// a way to act on the modal dialog that the next exec() opens, and typing any letters.

#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace uitest {

// Runs fn on the modal dialog that the next exec() opens (other than `except`).
inline void whenModal(std::function<void(QWidget *)> fn, QWidget *except = nullptr)
{
    QTimer::singleShot(0, [fn, except] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w == except) {
            whenModal(fn, except);
            return;
        }
        fn(w);
    });
}

template <class T> T *child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Types text as a keyboard of its letters would: a key press and release for each character
// (QTest's own typing takes Latin letters only).
inline void typeText(QWidget *w, const QString &text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        qputenv("VNO_DATADIR", FromPath(tmp.path()));
        ASSERT_TRUE(InitDataDirectories());
        db = std::make_unique<TVNDB>("");
        VNDB = db.get();
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        VNDB = nullptr;
        db.reset();
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        MessageBoxSeam::clear();
    }

    QTemporaryDir tmp;
    std::unique_ptr<TVNDB> db;
};

} // namespace uitest

#pragma once

// The window seam of the Send and Queue pipeline for the tests: a small widget with a plain
// text editor, the two PGP buttons as flags, and counters for what the pipeline asks of the
// window. Everything under it is the program's own code.

#include "message/msgmans.h"
#include "platform/ui/events.h"
#include "ui/composesend.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace vnotest {

class TestComposeHost : public QWidget, public TComposeHost {
public:
    TestComposeHost()
    {
        Editor = new QPlainTextEdit(this);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(Editor);
        resize(500, 400);
    }

    QPlainTextEdit *Editor = nullptr;
    bool encrypt = false;
    bool sign = false;
    bool expert = true;
    bool preview = false;
    int cleared = 0;
    int taps = 0;
    int nextMessages = 0;
    int problemQueueOpened = 0;
    bool problemQueueAnswer = false;
    bool frozenNow = false;
    int freezes = 0;
    int thaws = 0;
    // Answers the window messages of a failed Whistle Blower send as the window does (the
    // take-back); unset: ignored.
    std::function<void(int)> onTakeBack;
    QList<AnsiString> statuses;
    // What the next-message rule loads (the default new message).
    StringList nextMessage { "From: ", "To: ", "", "" };
    // Run when the next-message rule runs (tests observe the moment).
    std::function<void()> onNextMessage;

    void setText(const StringList &lines) { SetEditorLines(lines); }
    StringList text() const { return EditorLines(); }

    // TComposeHost
    QWidget *HostWindow() override { return this; }
    StringList EditorLines() const override
    {
        StringList lines;
        const QString t = Editor->toPlainText();
        if (t.isEmpty())
            return lines;
        for (const QString &l : t.split(QLatin1Char('\n')))
            lines.Add(FromQString(l));
        return lines;
    }
    QString EditorText() const override { return Editor->toPlainText(); }
    void SetEditorLines(const StringList &lines) override
    {
        QStringList l;
        for (const AnsiString &s : lines)
            l << ToQString(s);
        Editor->setPlainText(l.join(QLatin1Char('\n')));
    }
    void ClearAfterQueue() override
    {
        ++cleared;
        Editor->clear();
        Editor->document()->setModified(false);
        encrypt = sign = false;
    }
    bool ExpertMode() const override { return expert; }
    bool PreviewSend() const override { return preview; }
    bool IsPGP(const StringList &lines) const override
    {
        if (encrypt || sign)
            return true;
        StringList copy = lines;
        TMsgManager mm(&copy);
        return mm.HasHeader("Pgp:") || mm.HasHeader("PgpBtn:");
    }
    AnsiString PgpBtnValue() const override
    {
        if (sign && encrypt)
            return " sign;  encrypt;";
        if (sign)
            return " sign";
        if (encrypt)
            return " encrypt";
        return AnsiString();
    }
    void AddPgpBtnHeader(StringList *lines) const override
    {
        const AnsiString v = PgpBtnValue();
        if (!v.isEmpty())
            lines->Insert(0, "PgpBtn: " + v);
    }
    void SetStatusText(const AnsiString &text) override { statuses << text; }
    void TapQueues() override { ++taps; }
    bool OpenProblemQueue() override
    {
        ++problemQueueOpened;
        return problemQueueAnswer;
    }
    void FreezeInput(bool frozen) override
    {
        frozenNow = frozen;
        Editor->setReadOnly(frozen);
        ++(frozen ? freezes : thaws);
    }
    // The recovery copy as the pipeline asks for it: "dropped" / "kept", in order.
    QList<QByteArray> recoveryCopy;
    void DropRecoveryCopy() override { recoveryCopy << "dropped"; }
    void KeepRecoveryCopy() override { recoveryCopy << "kept"; }
    void NextMessage() override
    {
        ++nextMessages;
        SetEditorLines(nextMessage);
        if (onNextMessage)
            onNextMessage();
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == WinMessageType(WM_STATUSTEXT)) {
            statuses << static_cast<TWinMessageEvent *>(e)->Text;
            return true;
        }
        for (const int msg : { WM_TAKEBACKPROBLEM, WM_TAKEBACKMAIL })
            if (e->type() == WinMessageType(msg)) {
                if (onTakeBack)
                    onTakeBack(msg);
                return true;
            }
        return QWidget::event(e);
    }
};

} // namespace vnotest

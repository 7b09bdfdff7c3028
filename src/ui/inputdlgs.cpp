/*
 * Asks for one line of text and refuses names already taken. InputName builds the dialog, sets the
 * starting text and reads the result. InputChange keeps Ok disabled for an empty or unchanged
 * text, and done() runs CanAccept before it lets an Ok through, so a refused name leaves the
 * dialog open with the text as typed.
 */
#include "ui/inputdlgs.h"

#include "ui/composesend.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "ui/dlgsupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TInputDlg::TInputDlg(QWidget *owner, const StringList *existing)
    : QDialog(owner), m_owner(owner), m_hasExisting(existing != nullptr)
{
    setObjectName(QStringLiteral("InputDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The names are copied, so turning off case sensitivity below does not reach the caller's
    // list.
    if (existing)
        m_existing.Assign(*existing);
    m_existing.SetCaseSensitive(false);

    Prompt = new QLabel(this);
    Prompt->setObjectName(QStringLiteral("Prompt"));
    Input = new QLineEdit(this);
    Input->setObjectName(QStringLiteral("Input"));
    Prompt->setBuddy(Input);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });
    connect(Input, &QLineEdit::textChanged, this, [this] { InputChange(); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Prompt);
    main->addWidget(Input);
    main->addLayout(buttons);

    ApplyIniFont(this, "dialogfont");
    Input->clear();
    ApplyIniFont(Input, "windowfont");
    resize(330, 130);
    // The size hint grows with the font from the settings, so large type gets its room; 330 by 130
    // is the least.
    setFixedSize(sizeHint().expandedTo(QSize(330, 130)));
    CenterOverForm(this, owner);
    InputChange();
}

void TInputDlg::SetInitialValue(const AnsiString &value)
{
    // m_initial comes before setText, whose change signal runs InputChange and compares with it.
    // The direct call afterwards is needed because setText sends no signal when the text stays the
    // same, as with an empty starting value.
    m_initial = value;
    Input->setText(ToQString(value));
    InputChange();
}

AnsiString TInputDlg::Value() const
{
    return FromQString(Input->text());
}

void TInputDlg::InputChange()
{
    const AnsiString text = Value();
    OkBtn->setEnabled(!text.isEmpty() && text != m_initial);
}

bool TInputDlg::CanAccept()
{
    // The same test as the button's, repeated because done(1) can be called without the button.
    const AnsiString text = Value();
    if (text.isEmpty() || text == m_initial)
        return false;
    // A name is kept in the program's character set: one that would lose characters is asked
    // about before it is narrowed, and No keeps the box with the name as typed.
    if (!ConfirmLostChars(this, Input->text(), "The name you typed", "the name")) {
        Input->setFocus();
        return false;
    }
    // Letter case is ignored: with "Work" listed, "work" is refused.
    if (m_hasExisting && m_existing.IndexOf(text) >= 0) {
        ShowMessageDlg(m_owner, "The value, " + text + ", already exists!", mtInformation, mbOK);
        return false;
    }
    return true;
}

void TInputDlg::done(int result)
{
    // Only an Ok is checked; Cancel and Escape close whatever the text is.
    if (result == 1 && !CanAccept())
        return;
    QDialog::done(result);
}

AnsiString InputName(QWidget *owner, const AnsiString &caption, const AnsiString &prompt,
    const AnsiString &initialValue, const StringList *existingNames)
{
    TInputDlg dlg(owner, existingNames);
    dlg.SetInitialValue(initialValue);
    dlg.setWindowTitle(ToQString(caption));
    dlg.Prompt->setText(ToQString(prompt));
    const int result = dlg.exec();
    const AnsiString text = dlg.Value();
    if (result == 1 && !text.isEmpty())
        return text;
    return AnsiString();
}

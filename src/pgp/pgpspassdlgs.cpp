/*
 * Asks which secret key signs a message and for the passphrase of that key. AskSigningPassphrase
 * calls an installed hook or runs the dialog, whose constructor gets the secret keys from gpg and
 * passes them to FillKeys. Each entry of the key box holds its visible text, "user id:0xKEYID",
 * and the long id as item data, which ChosenKey returns. The box and its popup list paint that
 * text as two columns through one shared routine, using a column width measured from the box's
 * font.
 */
#include "pgpspassdlgs.h"

#include "gpg.h"

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// A static inside the function is built on first use; it stays empty, meaning the dialog is shown,
// until SetSigning stores a hook.
PGPPassphraseSeam::SigningHook &signingHook()
{
    static PGPPassphraseSeam::SigningHook h;
    return h;
}

// Draws "key id" and "user id" of an item text "user id:0xKEYID" in two columns.
void drawItem(QPainter *p, const QRect &rect, const QString &text, int keyWidth)
{
    const AnsiString item = FromQString(text);
    const QString key = ToQString(GetField(1, item, ':', ""));
    const QString uid = ToQString(GetField(0, item, ':', ""));
    QRect r = rect.adjusted(2, 1, 0, 0);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, key);
    // The second column starts after the key column and a gap of 10. With a key width of 80 that
    // is 92 pixels from the item's left edge, counting the margin of 2.
    r.setLeft(r.left() + keyWidth + 10);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, uid);
}

// Paints the rows of the opened list. It asks the box for the column width at each paint, so a new
// measurement takes effect without touching the delegate.
class KeyDelegate : public QStyledItemDelegate {
public:
    KeyDelegate(TPGPKeyBox *box)
        : QStyledItemDelegate(box)
        , m_box(box)
    {
    }
    void paint(
        QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        // With the text taken out, the style draws just the background and the selection; drawItem
        // then adds the text in columns.
        opt.text.clear();
        opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
        // The view uses the same painter for its other rows, so the changed pen must not outlive
        // this one.
        p->save();
        p->setPen(opt.palette.color(
            opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        drawItem(p, opt.rect, text, m_box->KeyColumnWidth());
        p->restore();
    }

private:
    TPGPKeyBox *m_box;
};

} // namespace

void PGPPassphraseSeam::SetSigning(SigningHook hook)
{
    signingHook() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// TPGPKeyBox

TPGPKeyBox::TPGPKeyBox(QWidget *parent)
    : QComboBox(parent)
{
    setMaxVisibleItems(16);
    setItemDelegate(new KeyDelegate(this));
    MeasureKeyColumn();
}

// Measures a sample key text in the box's present font. It has to be called again after a font
// change, or the user ids would start at the old position.
void TPGPKeyBox::MeasureKeyColumn()
{
    m_keyWidth = fontMetrics().horizontalAdvance(QStringLiteral("0xXXXXXXXXX"));
}

void TPGPKeyBox::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QString text = opt.currentText;
    // As in the delegate, the style draws the frame and arrow without text, and the columns are
    // put into the edit field area afterwards.
    opt.currentText.clear();
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect r
        = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    p.setPen(palette().color(QPalette::Text));
    drawItem(&p, r, text, m_keyWidth);
}

// ---------------------------------------------------------------------------------------------
// TPGPspassDlg

TPGPspassDlg::TPGPspassDlg(QWidget *owner, const AnsiString &signKey)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PGPspassDlg"));
    setWindowTitle(QStringLiteral(" PGP Secret Key Passphrase"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::Panel);
    Bevel1->setFrameShadow(QFrame::Raised);
    Bevel1->setGeometry(6, 4, 404, 234);

    Label1 = new QLabel(QStringLiteral("&Signing Key"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(14, 14, 200, 18);
    KeyBox = new TPGPKeyBox(this);
    KeyBox->setObjectName(QStringLiteral("KeyBox"));
    KeyBox->setGeometry(14, 36, 388, 26);
    Label1->setBuddy(KeyBox);

    Label2 = new QLabel(QStringLiteral("&Enter passphrase for above key"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(14, 76, 260, 18);
    HideBox = new QCheckBox(QStringLiteral("&Hide typing"), this);
    HideBox->setObjectName(QStringLiteral("HideBox"));
    HideBox->setChecked(true);
    HideBox->setFocusPolicy(Qt::ClickFocus); // the Tab key skips it
    HideBox->setGeometry(282, 74, 120, 22);
    Phrase = new TPassphraseField(this);
    Phrase->setObjectName(QStringLiteral("Phrase"));
    Phrase->setGeometry(14, 98, 388, 130);
    Label2->setBuddy(Phrase);

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    OkBtn->setGeometry(246, 250, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Keeps Enter with the Ok button even when Cancel has the focus.
    CancelBtn->setAutoDefault(false);
    CancelBtn->setGeometry(329, 250, 75, 25);
    setFixedSize(416, 284);

    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });
    connect(HideBox, &QCheckBox::toggled, this, [this] { HideBoxClick(); });
    setTabOrder(KeyBox, Phrase);
    setTabOrder(Phrase, OkBtn);
    setTabOrder(OkBtn, CancelBtn);

    if (owner)
        CenterOverForm(this, owner->window());

    ApplyFont(this, ReadIniFont("dialogfont"));
    ApplyFont(Phrase, ReadIniFont("editorfont"));
    ApplyFont(KeyBox, ReadIniFont("windowfont"));
    // Read after the editor font is applied and before HideBoxClick may change the colour, so that
    // showing the typing can go back to it.
    m_phraseColour = Phrase->palette().color(QPalette::Text);

    TGPG gpg(owner);
    // If the setup check fails the box stays empty, and FormCloseQuery then refuses Ok, leaving
    // Cancel as the way out.
    if (gpg.CheckSetup()) {
        AnsiString key = signKey;
        // With no key asked for, the default key that TGPG reports becomes the one to preselect.
        if (key.isEmpty())
            key = gpg.DefaultKey();
        StringList records;
        gpg.ListSecretKeys(records);
        FillKeys(records, key);
    }
    HideBoxClick();
    // The constructor of the box measured its first font; the window font has been set since.
    KeyBox->MeasureKeyColumn();
    Phrase->setFocus();
}

TPGPspassDlg::~TPGPspassDlg()
{
    WipeEditText(Phrase);
}

// Lists the secret keys that have not expired, sorts them, and preselects the one that signKey
// names by short id, long id or fingerprint.
void TPGPspassDlg::FillKeys(const StringList &records, const AnsiString &signKey)
{
    struct Item {
        AnsiString text;
        AnsiString longId;
    };
    QList<Item> items;
    for (const AnsiString &r : records) {
        if (KeyRecordType(r) != "sec" || KeyRecordValidity(r) == "e")
            continue;
        const AnsiString longId = GetField(4, r, ':', "");
        items.append({ KeyRecordUserID(r) + ":0x" + KeyRecordKeyID(r), "0x" + longId });
    }
    // The box is sorted as a list box sorts: without regard to case.
    std::stable_sort(items.begin(), items.end(),
        [](const Item &a, const Item &b) { return AnsiCompareText(a.text, b.text) < 0; });
    KeyBox->clear();
    // Filled in the order of the sorted items, so an index into items is also the index in the
    // box, which the selection below depends on.
    for (const Item &i : items)
        KeyBox->addItem(ToQString(i.text), ToQString(i.longId));

    // The item of that key: its short id as the item shows it, or a long id or fingerprint
    // that ends with the item's long id.
    const AnsiString want = ":" + AnsiLowerCase(signKey);
    // The key may be given in any case and with or without "0x". A 40-digit fingerprint matches
    // when its last 16 digits are the item's long id; the length test keeps shorter ids out of
    // that comparison.
    AnsiString hex = AnsiLowerCase(signKey);
    if (hex.startsWith("0x"))
        hex = hex.mid(2);
    int pick = -1;
    for (int i = 0; i < items.size() && pick < 0; ++i) {
        // The colon in want ties the match to the key part: "0x1234ABCD" is looked for as
        // ":0x1234abcd". An empty signKey leaves just ":", which every item contains, so the first
        // one is picked.
        if (AnsiLowerCase(items[i].text).contains(want))
            pick = i;
        else if (hex.size() >= 16 && hex.endsWith(AnsiLowerCase(items[i].longId.mid(2))))
            pick = i;
    }
    // Adding the first item to an empty combo box selects it. Setting -1 when nothing matched
    // undoes that, so the user has to choose a key and does not sign with an arbitrary one.
    KeyBox->setCurrentIndex(pick);
}

StringList TPGPspassDlg::Items() const
{
    StringList l;
    for (int i = 0; i < KeyBox->count(); ++i)
        l.Add(FromQString(KeyBox->itemText(i)));
    return l;
}

AnsiString TPGPspassDlg::ChosenKey() const
{
    // No selection gives the empty text; otherwise the result is the long id with "0x" in front,
    // not the short id shown.
    if (KeyBox->currentIndex() < 0)
        return "";
    return FromQString(KeyBox->currentData().toString());
}

void TPGPspassDlg::HideBoxClick()
{
    ApplyHiddenTyping(Phrase, HideBox->isChecked(), m_phraseColour);
}

bool TPGPspassDlg::FormCloseQuery(int result)
{
    // Ok needs both a typed passphrase and a selected key, while any other result closes the
    // dialog unchecked.
    if (result != mrOk)
        return true;
    // Asked of the document: a copy of the text would be one more to wipe.
    if (Phrase->document()->isEmpty() || KeyBox->currentIndex() < 0) {
        ShowMessageDlg(this, "You must select a key and enter a passphrase--or click Cancel!",
            mtInformation, mbOK);
        // What the user types on after the box is the passphrase: it goes to its field, never
        // to the key list (whose letters pick a key) or a button.
        Phrase->setFocus();
        return false;
    }
    return true;
}

void TPGPspassDlg::done(int result)
{
    // A refused Ok returns before the base class ends the modal loop, so the entered text and the
    // selection stay.
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

void TPGPspassDlg::reject()
{
    done(mrCancel);
}

// signKey goes both ways: it names the key to preselect and, after Ok, holds the chosen long id.
// Cancel returns the empty text and leaves it unchanged.
AnsiString AskSigningPassphrase(QWidget *owner, AnsiString &signKey)
{
    if (signingHook())
        return signingHook()(owner, signKey);
    TPGPspassDlg dlg(owner, signKey);
    AnsiString result;
    if (dlg.exec() == mrOk) {
        signKey = dlg.ChosenKey();
        // Copied out while the dialog exists; its destructor wipes the field.
        result = dlg.Phrase->Text();
    }
    return result;
}

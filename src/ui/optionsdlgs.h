#pragma once

// The options dialog: the user-interface keys of section `settings` of the settings file and the
// database settings groups `http`, `pgp`, `mix` and `eraser`.
//
// TOptionsModel holds the copies read when the dialog is built, compares a set of control values
// (TOptionsValues) with them page by page and writes the pages that changed. TOptionsDlg is a
// view over it. Font and file choosers and the secret-key listing sit behind seams tests answer.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"
#include "shell/utility.h"

#include <QDialog>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QWidget;

// The url up to and including its last "/", looked for from the end down to the second
// character; a url without such a "/" gives an empty text.
AnsiString UrlDirectory(const AnsiString &url);

// What the controls of the dialog hold.
struct TOptionsValues {
    // General
    int wordWrapOnSend = 68;
    AnsiString quoteMarks = "> ";
    int maxSmtpLog = 500;
    bool useSslCert = false;
    bool gridLines = false;
    bool subRandomDate = false;
    bool closeSmtp = false;
    bool nymNewWindow = true;
    int userMode = 1; // 0 Whistle Blower, 1 Expert
    int openMessage = 1; // 0 template dialog, 1 new message
    bool hideCompWin = false;
    bool hideStatsDlg = false;
    // Fonts (font texts)
    AnsiString dialogFont;
    AnsiString windowFont;
    AnsiString editorFont;
    // Http
    int timeout = 30;
    // Pgp
    bool pgp = false;
    AnsiString secring;
    AnsiString pubring;
    AnsiString defKey; // the text of the default-key box
    bool encDef = false;
    bool maskVer = true;
    int cacheMinutes = 0;
    // Mix
    AnsiString allPingers; // the text of the allpingers box
    bool mixTls = true;
    bool updateOnSend = true;
    int updateFreq = 0;
    bool updateAfter = false;
    AnsiString afterTime = "08:00";
    bool pngUpdate = true;
    int pngUpdateFreq = 1;
    bool mlist = true;
    bool pubringMix = true;
    bool rlist = true;
    bool pubringAsc = true;
    bool mxDirect = false;
    bool tlsPreferred = false;
    // Eraser
    bool eraser = true;
    AnsiString method = "dod";
    int passes = 1;

    bool operator==(const TOptionsValues &) const = default;
};

// Passes of the pseudo-random wipe the eraser page offers (the erasure engine never does more).
inline constexpr int ERASER_MAX_PASSES = 35;

class TOptionsModel {
public:
    // Reads the section `settings` of the settings file, the four groups and the allpingers
    // address list.
    void Load();

    // The values LoadControls gives the controls (lists not yet consulted: the allpingers
    // address and the default key are the stored texts).
    TOptionsValues Stored() const;

    bool GeneralPageChanged(const TOptionsValues &v) const;
    bool HttpPageChanged(const TOptionsValues &v) const;
    bool PgpPageChanged(const TOptionsValues &v) const;
    bool MixPageChanged(const TOptionsValues &v) const;
    bool EraserPageChanged(const TOptionsValues &v) const;
    bool AnythingChanged(const TOptionsValues &v) const;
    // The values to judge and save: a control the user left as it was loaded keeps the stored
    // value, also one the control could not show (a number outside a spin box's range, an item
    // missing from a list), so nothing changes without an edit.
    TOptionsValues Edited(const TOptionsValues &loaded, const TOptionsValues &now) const;

    // Writes each changed page; sets Saved, and RefreshForms for a change of the user mode, a
    // font, a hide-proxy-selector box or PGP on/off. False when a write failed; SaveTarget then
    // names what could not be written (the settings file or the database) and SaveError why.
    bool SaveSettings(const TOptionsValues &v);
    AnsiString SaveTarget;
    AnsiString SaveError;

    // The keyring checks of an Ok close with PGP on: 0 when they pass, else the number of the
    // failing check (1..7) with its message. Checks 1, 2, 5 and 6 put the focus on the secret
    // keyring, 3 and 4 on the public keyring, 7 on the default key.
    static int CheckKeyrings(const TOptionsValues &v, AnsiString &message);
    // The refusal of Whistle Blower mode for the queue counts; empty when both queues are empty.
    static AnsiString WhistleBlowerRefusal(int mailCount, int problemCount);

    StringList SettingsCopy;
    StringList HttpCopy;
    StringList PgpCopy;
    StringList MixCopy;
    StringList EraserCopy;
    StringList AllPingersUrls; // the addresses offered
    bool Saved = false;
    bool RefreshForms = false;

private:
    int iniInt(const char *key, int def) const;
    bool iniBool(const char *key, bool def) const;
    AnsiString iniFont(const char *key, const char *def) const;
};

// ---- seams ----------------------------------------------------------------------------------

// Asks for a font, starting from font; true with the chosen font when the user confirmed.
using OptionsFontChooser = std::function<bool(QWidget *owner, TFont &font)>;
// Asks for an existing file: caption-free open dialog with a start directory, a default
// extension and a filter; true with the chosen name.
using OptionsFileChooser = std::function<bool(QWidget *owner, const AnsiString &startDir,
    const AnsiString &defaultExt, const AnsiString &filter, AnsiString &fileName)>;
// The colon listing of the secret keys of a keyring file.
using OptionsKeyLister = std::function<bool(const AnsiString &ringFile, StringList &listing)>;

// nullptr restores the real one.
void SetOptionsFontChooser(OptionsFontChooser chooser);
void SetOptionsFileChooser(OptionsFileChooser chooser);
void SetOptionsKeyLister(OptionsKeyLister lister);

// How often the user id of the key a default-key entry ("0x" and its last 8 hex digits) names
// appears among the user ids of the secret keys of a colon listing (uid records merged into
// their keys' records as the lister gives them); the number of keys when the entry names more
// than one, 0 when it names none.
int DefaultKeyUserIDCount(const StringList &listing, const AnsiString &entry);

// ---- the dialog ------------------------------------------------------------------------------

class TOptionsDlg : public QDialog {
    Q_OBJECT
public:
    explicit TOptionsDlg(QWidget *owner);
    ~TOptionsDlg() override;

    TOptionsModel Model;

    // The values as the controls hold them.
    TOptionsValues ControlValues() const;
    // Reduced to the Mix page (ShowMixOptions).
    void ShowMixPageOnly();
    bool MixPageOnly() const { return m_mixOnly; }
    bool ExpertShown() const { return m_expertShown; }
    const StringList &KeyListing() const { return m_keyListing; }

    // Handlers.
    void HelpBtnClick();
    void GENQuoteCharsChange();
    void GENUserModeClick();
    void DialogFontBtnClick();
    void WindowFontBtnClick();
    void EditorFontBtnClick();
    void SMTPProxyBtnClick() { }
    void PGPBoxClick();
    void PGPSecringExit();
    void PGPPubringExit();
    void BrowseSecBtnClick();
    void BrowsePubBtnClick();
    void PGPDefKeyEnter();
    void PGPDefKeyChange();
    void PGPDefKeyDropDown() { }
    void PGPCacheClrBtnClick();
    void MIXUpdateClick();
    void MIXUpdateFreqChange();
    void MIXAfterBoxClick();
    void PNGUpdateClick();
    void MIXDirectClick();
    void HTTPProxyBtnClick();
    void ERASBoxClick();
    void ERASRndWipeClick();

    void ApplyUserMode(bool expert);
    // Shows or hides one page of the tabs (a hidden page cannot be reached from the keyboard).
    void showPage(int index, bool shown);
    void EnableProxySelectorBoxes();
    void FillDefaultKeys();
    void SetEraserMethodRadio(const AnsiString &method);
    AnsiString EraserMethodFromRadio() const;

    // The close query (the Ok and Cancel buttons, Escape and the close box all come here).
    void done(int result) override;

    QTabWidget *PageControl = nullptr;
    QWidget *GeneralTab = nullptr;
    QWidget *FontTab = nullptr;
    QWidget *SMTPTab = nullptr;
    QWidget *PGPTab = nullptr;
    QWidget *MixmasterTab = nullptr;
    QWidget *STUNTab = nullptr;
    QWidget *ERASTab = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;

    // General
    QSpinBox *GENWrapUpDown = nullptr; // its edit is GENWrap
    QLabel *Label7 = nullptr;
    QWidget *GENQuoteChars = nullptr; // a QLineEdit
    QLabel *Label21 = nullptr;
    QLabel *Label20 = nullptr;
    QSpinBox *GENMaxLogUpDown = nullptr; // its edit is GENMaxLog
    QCheckBox *GENUseSSLCert = nullptr;
    QCheckBox *GENGridLines = nullptr;
    QCheckBox *GENSubRandom = nullptr;
    QCheckBox *GENCloseSmtp = nullptr;
    QCheckBox *NYMNewWindow = nullptr;
    QGroupBox *GENUserMode = nullptr;
    QButtonGroup *GENUserModeItems = nullptr;
    QGroupBox *GENOpenMessage = nullptr;
    QButtonGroup *GENOpenMessageItems = nullptr;
    QGroupBox *GENHideSelectors = nullptr;
    QCheckBox *GENHideCompWinBox = nullptr;
    QCheckBox *GENHideStatsDlgBox = nullptr;
    // Fonts
    QLabel *DlgFont = nullptr;
    QLabel *WinFont = nullptr;
    QLabel *EdiFont = nullptr;
    QPushButton *DialogFontBtn = nullptr;
    QPushButton *WindowFontBtn = nullptr;
    QPushButton *EditorFontBtn = nullptr;
    // PGP
    QCheckBox *PGPBox = nullptr;
    QLabel *Label12 = nullptr;
    QWidget *PGPSecring = nullptr; // a QLineEdit
    QPushButton *BrowseSecBtn = nullptr;
    QLabel *Label14 = nullptr;
    QWidget *PGPPubring = nullptr; // a QLineEdit
    QPushButton *BrowsePubBtn = nullptr;
    QLabel *Label13 = nullptr;
    QComboBox *PGPDefKey = nullptr;
    QCheckBox *PGPEncToDef = nullptr;
    QLabel *Label22 = nullptr;
    QSpinBox *PGPCacheUpDown = nullptr; // its edit is PGPCacheMins
    QPushButton *PGPCacheClrBtn = nullptr;
    QCheckBox *PGPMaskVer = nullptr;
    // Mix
    QCheckBox *MIXUpdate = nullptr;
    QComboBox *MIXUpdateFreq = nullptr;
    QCheckBox *MIXAfterBox = nullptr;
    QComboBox *MIXAfterTime = nullptr;
    QLabel *Label1 = nullptr;
    QComboBox *MIXAllPingersTxt = nullptr;
    QLabel *Label23 = nullptr;
    QComboBox *MIXMixTls = nullptr;
    QCheckBox *PNGUpdate = nullptr;
    QComboBox *PNGUpdateFreq = nullptr;
    QCheckBox *MIXMixMx = nullptr;
    QCheckBox *MIXDirect = nullptr;
    QCheckBox *MIXTlsPreferred = nullptr;
    QCheckBox *MIXMlistTxt = nullptr;
    QCheckBox *MIXPubringMix = nullptr;
    QCheckBox *MIXRlistTxt = nullptr;
    QCheckBox *MIXPubringAsc = nullptr;
    QLabel *Label6 = nullptr;
    QSpinBox *HTTPTimeoutUpDown = nullptr; // its edit is HTTPTimeout
    QPushButton *HTTPProxyBtn = nullptr;
    // Eraser
    QCheckBox *ERASBox = nullptr;
    QRadioButton *ERASDodWipe = nullptr;
    QRadioButton *ERASGutWipe = nullptr;
    QRadioButton *ERASRndWipe = nullptr;
    QSpinBox *ERASUpDown = nullptr; // its edit is ERASPasses
    QLabel *Label19 = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildForm();
    void LoadControls();
    void ApplyWindowFont();
    void LayoutForFont();
    void showFontOn(QLabel *label, const TFont &font);
    void chooseFont(QLabel *label, TFont &font);
    void refuseOn(QWidget *focus);

    TFont m_dlgFont;
    TFont m_winFont;
    TFont m_ediFont;
    TOptionsValues m_loaded; // what the controls showed when the dialog opened
    StringList m_keyListing;
    bool m_expertShown = true;
    // While the statistics updates are off nothing refreshes allpingers.txt by itself, and its
    // greyed box shows so, unticked; the user's own choice waits here, is shown again with the
    // updates and is what gets saved.
    bool m_pngHeld = false;
    bool m_pngChoice = true;
    bool m_mixOnly = false;
    bool m_inExit = false;
};

// The options dialog on a page (0..5; the compose window passes 0). True when it saved; a saved
// change of the user mode, a font, a hide-proxy-selector box or PGP on/off is then sent to the
// hidden main form as WM_REFRESHFORMS after the dialog has gone.
bool ShowOptions(QWidget *owner, int page);
// The dialog reduced to its Mix page; sends no WM_REFRESHFORMS. True when it saved.
bool ShowMixOptions(QWidget *owner);

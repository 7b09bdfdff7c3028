#include "htmlhelp.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

bool g_loaded = false;
QHash<QString, QPointer<QDialog>> g_windows;

// While a modal dialog runs, Qt blocks every window that does not belong to it: a help window
// opened from the dialog must be the dialog's own to be usable (and to stay in front of it).
// When that dialog goes away, its help windows move to the modal dialog below it, or become
// windows of their own again, so that they outlive the dialog that opened them.
void hostHelpWindow(QDialog *w, QWidget *host);

class THelpHostWatcher : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType()) {
            QWidget *host = static_cast<QWidget *>(watched);
            QWidget *next = QApplication::activeModalWidget();
            if (next == host)
                next = nullptr;
            for (const QPointer<QDialog> &w : std::as_const(g_windows))
                if (w && w->parentWidget() == host)
                    hostHelpWindow(w, next);
            host->removeEventFilter(this);
        }
        return false;
    }
};

THelpHostWatcher &hostWatcher()
{
    static THelpHostWatcher watcher;
    return watcher;
}

void hostHelpWindow(QDialog *w, QWidget *host)
{
    if (w->parentWidget() == host)
        return;
    const bool shown = w->isVisible();
    const QRect where = w->geometry();
    // Reparenting hides the window; it keeps its place and comes back as it was.
    w->setParent(host, w->windowFlags() | Qt::Window);
    if (shown) {
        w->setGeometry(where);
        w->show();
        w->raise();
    }
    if (host)
        host->installEventFilter(&hostWatcher());
}

const char *const kNotFound =
    "<html><body><h3>The page cannot be displayed</h3><p>The help page %1 is missing.</p></body></html>";

} // namespace

bool InitHtmlHelp()
{
    g_loaded = true;
    return true;
}

void DoneHtmlHelp()
{
    for (const QPointer<QDialog> &w : std::as_const(g_windows))
        delete w.data();
    g_windows.clear();
    g_loaded = false;
}

bool HtmlHelpLoaded()
{
    return g_loaded;
}

HelpTopic ParseHelpTopic(const AnsiString &fileAndTopic)
{
    HelpTopic t;
    AnsiString rest = fileAndTopic;
    const qsizetype gt = rest.lastIndexOf('>');
    const qsizetype sep = rest.indexOf("::");
    if (gt >= 0 && gt > sep) {
        t.windowType = rest.mid(gt + 1);
        rest.truncate(gt);
    }
    if (sep < 0) {
        t.page = rest;
        t.valid = !rest.isEmpty();
        return t;
    }
    const AnsiString file = rest.left(sep);
    AnsiString page = rest.mid(sep + 2);
    while (page.startsWith('/'))
        page.remove(0, 1);
    // Topics come from the program's own table, but never let one leave the help directory.
    for (const QByteArray &part : page.split('/'))
        if (part == ".." || part.isEmpty())
            return t;
    const qsizetype slash = file.lastIndexOf('/');
    t.page = (slash >= 0 ? file.left(slash + 1) : AnsiString()) + page;
    t.valid = true;
    return t;
}

QWidget *HtmlHelpDisplayTopic(QWidget *parent, const AnsiString &fileAndTopic)
{
    Q_UNUSED(parent);
    if (!g_loaded)
        return nullptr;
    const HelpTopic topic = ParseHelpTopic(fileAndTopic);
    if (!topic.valid)
        return nullptr;
    const QString type = QString::fromLatin1(topic.windowType);
    QPointer<QDialog> &slot = g_windows[type];
    if (!slot) {
        auto *w = new QDialog(nullptr, Qt::Window);
        w->setObjectName(type.isEmpty() ? QStringLiteral("help") : type);
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->setWindowTitle(QStringLiteral("Veltane Orb Help"));
        auto *browser = new QTextBrowser(w);
        browser->setObjectName(QStringLiteral("HelpBrowser"));
        browser->setOpenExternalLinks(true);
        auto *layout = new QVBoxLayout(w);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(browser);
        w->resize(640, 520);
        slot = w;
    }
    QWidget *modal = QApplication::activeModalWidget();
    hostHelpWindow(slot, modal == slot ? nullptr : modal);
    QTextBrowser *browser = HelpBrowser(slot);
    const QString path = QFile::decodeName(topic.page);
    if (QFileInfo(path).isFile()) {
        browser->setSearchPaths({QFileInfo(path).absolutePath()});
        browser->setSource(QUrl::fromLocalFile(path));
    } else {
        browser->setHtml(QString::fromLatin1(kNotFound).arg(QFileInfo(path).fileName().toHtmlEscaped()));
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
    return slot;
}

QTextBrowser *HelpBrowser(QWidget *helpWindow)
{
    return helpWindow ? helpWindow->findChild<QTextBrowser *>(QStringLiteral("HelpBrowser")) : nullptr;
}

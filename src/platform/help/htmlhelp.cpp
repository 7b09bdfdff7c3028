#include "htmlhelp.h"

#include <QDialog>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

bool g_loaded = false;
QHash<QString, QPointer<QDialog>> g_windows;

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

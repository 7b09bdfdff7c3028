/*
 * Decodes an image on a worker thread and wraps the pending result in an icon engine. The engine's
 * size, null and picture queries all go through image(), which blocks until the decode is done.
 * Painting goes through pixmap(), and that through actualSize(), so a null image ends as an empty
 * size and draws nothing. Clones share the one decoded image, but each builds its own pixmap.
 */
#include "threadicon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace {

class ThreadReadIconEngine : public QIconEngine {
public:
    explicit ThreadReadIconEngine(std::shared_future<QImage> image) : m_image(std::move(image)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap shown = pixmap(rect.size(), mode, state);
        if (shown.isNull())
            return;
        QRect target(QPoint(), shown.size());
        target.moveCenter(rect.center());
        painter->drawPixmap(target, shown);
    }

    // The file's own size, made smaller to fit when asked for less; never larger.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const QSize natural = image().size();
        if (natural.isEmpty())
            return QSize();
        // A 64x32 image asked for at 100x100 stays 64x32; asked for at 32x32 it becomes 32x16.
        return natural.boundedTo(size) == natural ? natural : natural.scaled(size, Qt::KeepAspectRatio);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize wanted = actualSize(size, mode, state);
        if (wanted.isEmpty())
            return QPixmap();
        // Pixmaps belong to the thread that shows them: made here, once.
        if (m_pixmap.isNull())
            m_pixmap = QPixmap::fromImage(image());
        // Scaled from the full-size pixmap each time, so a small request does not blur a later
        // larger one.
        return wanted == m_pixmap.size()
            ? m_pixmap
            : m_pixmap.scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return image().isNull() ? QList<QSize>() : QList<QSize> { image().size() };
    }

    bool isNull() override { return image().isNull(); }
    QString key() const override { return QStringLiteral("ThreadReadIconEngine"); }
    QIconEngine *clone() const override { return new ThreadReadIconEngine(m_image); }

private:
    const QImage &image() const { return m_image.get(); }

    std::shared_future<QImage> m_image;
    QPixmap m_pixmap;
};

} // namespace

std::shared_future<QImage> ReadImageOnThread(const QString &fileName)
{
    // The async policy starts the read at once; the default one may defer it to the first get().
    // Destroying the last future waits for the read to end.
    return std::async(std::launch::async, [fileName] {
        // Converted to the format a pixmap keeps, so that showing it copies nothing.
        QImage read(fileName);
        return read.isNull() ? read : read.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }).share();
}

QIcon IconShowingImage(std::shared_future<QImage> image)
{
    return QIcon(new ThreadReadIconEngine(std::move(image)));
}

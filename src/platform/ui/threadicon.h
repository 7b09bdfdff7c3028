#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <future>

// An image file read on a thread of its own: finding the image readers and decoding the file
// (several milliseconds) happen alongside other start-up work instead of before it. A file that
// cannot be read gives a null image.
std::shared_future<QImage> ReadImageOnThread(const QString &fileName);

// An icon showing such an image. Whatever asks the icon for its sizes or a picture first waits
// for the read; a null image gives a null icon. Every mode and state shows the same picture (it
// serves as the program's window icon).
QIcon IconShowingImage(std::shared_future<QImage> image);

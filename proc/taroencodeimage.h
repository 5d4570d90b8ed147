#ifndef TAROENCODEIMAGE_H
#define TAROENCODEIMAGE_H

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Reply pictures: a decoded image as base64 JPEG text sized for the client's screen and the
// kind of picture asked for ("screen", "preview", "thumbnail", anything else a list picture).
// Width or height -1 derives that side from the screen; a side below 1 after that asks for the
// automatic size. Safe on any thread.

// No automatic list picture or thumbnail has a longer side: a source reduced while decoding
// may stop there.
constexpr int kAutomaticImageMaxSide = 200;

// Empty for a null image or when encoding fails.
QByteArray encodeImage(
    const QImage &image, const QSize &screen, const QString &kind, int width, int height);

// Whether a request with these sizes gets the automatic picture of its kind (the size every
// client of that screen shares).
bool isAutomaticImageSize(const QSize &screen, const QString &kind, int width, int height);

#endif // TAROENCODEIMAGE_H

#ifndef TAROVOBSUBFIXTURE_H
#define TAROVOBSUBFIXTURE_H

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

// VobSub pairs written at test time: sub-picture units of solid rectangles packed into
// 2048-byte program-stream packs, with the index that lists them.
namespace TaroVobSubFixture {

struct Picture
{
    int stream = 0;
    double time = 0.0; // seconds, as the index line gives it
    QRect area; // x1, y1 to x2, y2 of the display area command
    int colourIndex = 1; // palette entry of pixel value 1, which fills the area
    int contrast = 15; // of pixel value 1; value 0 is transparent
    double startDelay = 0.0;
    double stopDelay = -1.0; // no stop command when negative
};

// One unit: the area filled with pixel value 1 (both fields), colours and contrasts for values
// 0 to 3, then a start and an optional stop sequence.
QByteArray subPictureUnit(const Picture &picture);
// The unit in packs of the stream's sub-stream; a large unit spans several packs.
QByteArray packs(const QByteArray &unit, int stream);

struct Pair
{
    QByteArray idx;
    QByteArray sub;
};
// An index of the given version for the pictures (in order), with "size:" of width x height,
// the language ids of the streams ("fr" for stream 0 ...), and a palette line unless
// withPalette is false. Each picture's packs follow the previous one's in the ".sub".
Pair makePair(const QList<Picture> &pictures, int version, int width, int height,
    const QStringList &languages, bool withPalette);
// An ".ifo" holding a 16-entry palette of (Y, Cr, Cb) triples, the rest zero.
QByteArray ifoWithPalette(const QList<QList<int>> &yCrCb);
// Writes base + ".idx" / ".sub" (and ".ifo" when ifo is not empty); false on failure.
bool writePair(const QString &base, const Pair &pair, const QByteArray &ifo = QByteArray());

// The palette the pairs use: 0 black, 1 white, 2 red, 3 green, the rest grey.
QString paletteLine();

} // namespace TaroVobSubFixture

#endif // TAROVOBSUBFIXTURE_H

#ifndef TAROIMAGELOADER_H
#define TAROIMAGELOADER_H

#include <QImage>
#include <QSize>
#include <QString>

class LibRaw;
class TaroImageStream;

// The most pixels a picture is decoded to. A 20000 x 20000 PNG of a few hundred kilobytes would
// take gigabytes; real photos, panoramas included, stay below it, and a larger picture is
// decoded reduced (JPEG) or, where the reader cannot reduce it, not at all.
constexpr qint64 kPicturePixelBudget = 100 * 1000 * 1000;

// One picture file loaded for a wanted size: Qt's readers first, else LibRaw as a camera RAW
// file, from its embedded thumbnail when that is large enough, else by a full decode (at half
// size while that still gives twice the wanted size). An ordinary picture is only measured
// when loaded and decoded on demand, reduced while decoding (JPEG's scaled decode) as far as it
// still covers the size asked for: a 12 MP photo for a thumbnail costs a fraction of a full
// decode. No decode goes past kPicturePixelBudget. One loader per request and thread; loaders
// on several threads share nothing.
class TaroImageLoader
{
public:
    explicit TaroImageLoader(const QString &path);
    ~TaroImageLoader();

    void load(const QString &path);
    // The picture for that size: an ordinary picture at least covering `cover` (width x height
    // when not given; the caller scales it), never enlarged, a RAW file by thumbnail or decode;
    // null when the file gave none.
    QImage image(int width, int height, const QSize &cover = QSize());
    QImage thumbnail(int width, int height);
    QImage decode(int width, int height);
    // Releases the picture, the RAW processor and the file mapping; safe to repeat.
    void clear();

    // The picture's own size: an ordinary picture's whole size (also when decoded reduced), a
    // RAW file's full decode.
    int width() const { return m_width; }
    int height() const { return m_height; }
    bool isRaw() const { return m_raw != nullptr; }

    // The integer step by which a bitmap thumbnail is reduced for a wanted size.
    static int thumbnailStep(int thumbWidth, int thumbHeight, int width, int height);

private:
    Q_DISABLE_COPY(TaroImageLoader)

    QImage readPlain(const QSize &cover);
    bool openRaw(const QString &path);

    QString m_plainPath; // an ordinary picture measured and not yet decoded
    QString m_rawPath; // the RAW file m_raw reads, for the log
    QImage m_image;
    LibRaw *m_raw = nullptr; // owned; recycled and deleted before m_stream
    TaroImageStream *m_stream = nullptr; // owned; outlives m_raw
    bool m_processed = false; // m_raw holds the picture of an earlier decode
    int m_width = 0;
    int m_height = 0;
};

#endif // TAROIMAGELOADER_H

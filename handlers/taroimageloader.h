#ifndef TAROIMAGELOADER_H
#define TAROIMAGELOADER_H

#include <QImage>
#include <QString>

class LibRaw;
class TaroImageStream;

// One picture file loaded for a wanted size: Qt's readers first, else LibRaw as a camera RAW
// file, from its embedded thumbnail when that is large enough, else by a full decode (at half
// size while that still gives twice the wanted size). One loader per request and thread;
// loaders on several threads share nothing.
class TaroImageLoader
{
public:
    explicit TaroImageLoader(const QString &path);
    ~TaroImageLoader();

    void load(const QString &path);
    // The picture for that size: an ordinary picture whole (the caller scales it), a RAW file
    // by thumbnail or decode; null when the file gave none.
    QImage image(int width, int height);
    QImage thumbnail(int width, int height);
    QImage decode(int width, int height);
    // Releases the picture, the RAW processor and the file mapping; safe to repeat.
    void clear();

    int width() const { return m_width; }
    int height() const { return m_height; }

    // The integer step by which a bitmap thumbnail is reduced for a wanted size.
    static int thumbnailStep(int thumbWidth, int thumbHeight, int width, int height);

private:
    Q_DISABLE_COPY(TaroImageLoader)

    QImage m_image;
    LibRaw *m_raw = nullptr; // owned; recycled and deleted before m_stream
    TaroImageStream *m_stream = nullptr; // owned; outlives m_raw
    bool m_processed = false; // m_raw holds the picture of an earlier decode
    int m_width = 0;
    int m_height = 0;
};

#endif // TAROIMAGELOADER_H

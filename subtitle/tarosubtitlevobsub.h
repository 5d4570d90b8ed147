#ifndef TAROSUBTITLEVOBSUB_H
#define TAROSUBTITLEVOBSUB_H

#include "subtitle/tarosubtitleformat.h"

#include <QFile>
#include <QImage>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QVector>

// One line "timestamp: ..., filepos: ..." of a VobSub index.
struct TaroVobSubEntry
{
    int stream = 0;
    double time = 0.0; // seconds, the index's delay applied
    qint64 filePosition = 0; // byte offset of the entry's first pack in the ".sub" file
};

// How an index turns its sub-pictures into images placed in video pixels: colours, origin and
// scale, as the index and the ".ifo" palette gave them.
struct TaroVobSubStyle
{
    int originX = 0;
    int originY = 0;
    double scaleX = 1.0;
    double scaleY = 1.0;
    double alpha = 1.0;
    QList<quint32> palette; // 0xAARRGGBB
    QList<quint32> customColors;
    int tridx = 0;
};

class TaroVobSubPictures;

// DVD bitmap subtitles beside a video: the ".idx" index, the ".sub" sub-picture packs and, for
// old indexes, the DVD's ".ifo" palette, read at load into one list of image items per stream
// of the index. A film's sub-pictures decoded would take a hundred megabytes and more: the
// items keep where their packs lie in the ".sub" file, which stays open, and each picture is
// read and decoded again when it is drawn. All three files are outside input: every offset and
// size is checked before it is read.
class TaroSubtitleVobSub : public TaroSubtitleFormat
{
public:
    static const char kName[];
    // Program-stream packs of a ".sub" file have this one size.
    static constexpr int kPackSize = 2048;

    explicit TaroSubtitleVobSub(TaroSubtitleTrack *track);
    ~TaroSubtitleVobSub() override;

    QString name() const override;
    QStringList languages() const override;
    void selectLanguage(const QString &language) override;
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;

    // path names any of the three files (the track passes the ".idx"); true when the index has
    // an entry and the palette and sub-pictures could be read.
    bool load(const QString &path);

    bool parseIndex(const QByteArray &bytes);
    bool readIfoPalette(const uchar *data, qint64 size);
    // Makes an item of every entry whose sub-picture shows something, from the ".sub" file that
    // pictures reads; skips entries whose packs are missing or broken. True after the last
    // entry, or after the caps on what one load reads.
    bool readPackets(const QSharedPointer<TaroVobSubPictures> &pictures);
    bool parseControlSequence(
        const QByteArray &unit, double &start, double &stop, QImage &image) const;
    QImage decodeImage(const QByteArray &unit, int topOffset, int bottomOffset, int x1, int y1,
        int x2, int y2, const int colours[4], const int contrasts[4]) const;

    int version() const { return m_version; }
    int originX() const { return m_originX; }
    int originY() const { return m_originY; }
    double scaleX() const { return m_scaleX; }
    double scaleY() const { return m_scaleY; }
    double alpha() const { return m_alpha; }
    QList<quint32> palette() const { return m_palette; }
    QList<quint32> customColors() const { return m_customColors; }
    int tridx() const { return m_tridx; }
    QList<TaroVobSubEntry> entries() const { return m_entries; }
    QMap<int, QList<TaroSubtitleItem>> streamItems() const { return m_streamItems; }
    QList<TaroSubtitleItem> selectedItems() const { return m_selectedItems; }
    // Bytes the loaded sub-pictures keep until the format goes, items aside.
    qint64 keptBytes() const;

private:
    Q_DISABLE_COPY(TaroSubtitleVobSub)

    TaroVobSubStyle style() const;

    QMap<QString, int> m_languageStreams; // language code -> stream index
    QMap<int, QList<TaroSubtitleItem>> m_streamItems;
    QList<TaroSubtitleItem> m_selectedItems;
    QList<TaroVobSubEntry> m_entries; // in file order
    int m_version = 7;
    int m_originX = 0;
    int m_originY = 0;
    double m_scaleX = 1.0;
    double m_scaleY = 1.0;
    double m_alpha = 1.0;
    QList<quint32> m_palette; // 0xAARRGGBB
    QList<quint32> m_customColors;
    int m_tridx = 0;
    QSharedPointer<TaroVobSubPictures> m_pictures; // shared with the items
};

// The sub-picture unit of the stream that starts in the pack at position, gathered over the
// following packs of that stream: 1 when whole, 0 when the pack is not one of the stream's or
// the unit is cut, -1 when no whole pack lies at position.
int readSubPicturePacket(
    const uchar *data, qint64 size, qint64 position, int stream, QByteArray &unit);

// One interlaced field of 2-bit run-length codes into rows of width pixels, stride bytes
// apart: 0 when every row was filled, -1 when the data ended first.
int decodeRleField(uchar *pixels, int stride, int width, int rows, const uchar *data, int length);

// The sub-pictures of one ".sub" file that the items of a load show, each read again from the
// file and decoded when it is drawn. Its places are added while the format loads, before any
// item leaves it; from then on any thread may ask for pictures.
class TaroVobSubPictures : public TaroSubtitleImageSource
{
public:
    TaroVobSubPictures(const QString &path, const TaroVobSubStyle &style);
    ~TaroVobSubPictures() override;

    bool open();
    QString path() const { return m_path; }
    const TaroVobSubStyle &style() const { return m_style; }
    // The sub-picture unit of stream that starts in the pack at position, as
    // readSubPicturePacket gathers it; walked counts the bytes of the packs looked at.
    int readUnit(qint64 position, int stream, QByteArray &unit, qint64 *walked = nullptr) const;
    // The key of the sub-picture at position.
    int addPlace(qint64 position, int stream);
    QImage image(int key) const override;
    qint64 keptBytes() const;

private:
    Q_DISABLE_COPY(TaroVobSubPictures)

    struct Place
    {
        qint64 position;
        int stream;
    };

    const QString m_path;
    const TaroVobSubStyle m_style;
    QVector<Place> m_places; // filled while loading only
    mutable QMutex m_mutex;
    mutable QFile m_file; // guarded by m_mutex
    mutable QByteArray m_pack; // guarded by m_mutex
    mutable bool m_changeTold = false; // guarded by m_mutex
};

#endif // TAROSUBTITLEVOBSUB_H

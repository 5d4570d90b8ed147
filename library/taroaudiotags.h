#ifndef TAROAUDIOTAGS_H
#define TAROAUDIOTAGS_H

#include <QByteArray>
#include <QByteArrayList>
#include <QImage>
#include <QString>

class QIODevice;
class QTextCodec;

// The descriptive tags and cover picture of one audio file, read when the record is made.
// Sources, first readable one wins: ID3v2 (2.2, 2.3, 2.4; at the start, or at the end with a
// footer), the MP4 item list, the ID3v1 block. A record belongs to the thread that made it.
class TaroAudioTags
{
public:
    // codecName names the 8-bit code page of tags without Unicode text; empty or unknown
    // names fall back to ISO-8859-1, since the locale's own (UTF-8) is not what such tags hold.
    TaroAudioTags(const QString &path, const QString &codecName);
    ~TaroAudioTags();

    // The embedded picture, else a cover or folder picture beside the file; null when none.
    QImage coverImage();

    QTextCodec *codec; // not owned
    QString path;
    QString title;
    QString artist;
    QString album;
    QString genre;
    QString year;
    int track;
    QImage cover;
    QByteArray picture;
    QByteArray pictureFormat; // "JPEG", "PNG", "BMP", "GIF" or "TIFF"
    bool found;

private:
    bool readFile(const QString &filePath);
    bool readDevice(QIODevice *device);
    bool readId3v2(QIODevice *device);
    bool parseId3v2Tag(QIODevice *device);
    bool parseId3v22Frame(const QByteArray &tag, qint64 &offset);
    bool parseId3v2Frame(
        int version, bool tagUnsynchronised, const QByteArray &tag, qint64 &offset);
    bool readMp4(QIODevice *device);
    bool readId3v1(QIODevice *device);
    // Notes a frame left out for its size; the file is logged once when it has been read.
    void leaveOut(const QByteArray &frameId);

    // While a file is read: what its compressed frames inflated so far, and the frames left out
    // for their size (how many, and their distinct ids).
    qint64 m_inflated = 0;
    int m_framesCut = 0;
    QByteArrayList m_cutIds;
};

#endif // TAROAUDIOTAGS_H

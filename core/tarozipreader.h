#ifndef TAROZIPREADER_H
#define TAROZIPREADER_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

class QIODevice;
class QTextCodec;
struct zlib_filefunc64_def_s;

// What the archive says about one entry.
struct TaroZipEntryInfo
{
    QString name;
    QString comment;
    QByteArray extra; // as stored
    QDateTime time; // local time, two-second resolution; invalid for an impossible stamp
    qint64 compressedSize = 0;
    qint64 uncompressedSize = 0;
};

// Read-only ZIP archive over a QIODevice. Names are decoded with the locale's codec, or as
// UTF-8 when the entry says so. One thread at a time.
class TaroZipReader
{
public:
    // Opens the archive at `path` when one is given.
    explicit TaroZipReader(const QString &path = QString());
    ~TaroZipReader();
    TaroZipReader(const TaroZipReader &) = delete;
    TaroZipReader &operator=(const TaroZipReader &) = delete;

    bool open(const QString &path);
    // `device` must not be open yet: the archive opens it read-only. With `owns` the reader
    // deletes it when it closes.
    bool open(QIODevice *device, bool owns);
    void close();
    bool isOpen() const { return m_zip != nullptr; }

    bool goToFirstEntry();
    bool entryInfo(TaroZipEntryInfo &info) const;

    // Writes the current entry's content to an open device; false unless every byte was read,
    // written and matched the entry's checksum. An empty password means none.
    bool extractTo(QIODevice *device, const QString &password = QString());
    // Extracts the current entry into the file at `path`, replacing it only on success.
    bool extractToFile(const QString &path, const QString &password = QString());
    // Extracts the current entry into `folder` under its own name. Names that are not a plain
    // file name (separators, "." or "..") are refused, so nothing lands outside the folder.
    bool extractToFolder(const QString &folder, const QString &password = QString());

    // The entry name as a file name inside a folder, or an empty text when it is not a plain
    // file name.
    static QString safeFileName(const QString &entryName);

private:
    struct ArchiveCloser
    {
        void operator()(void *zip) const;
    };
    struct TableDeleter
    {
        void operator()(zlib_filefunc64_def_s *table) const;
    };

    std::unique_ptr<void, ArchiveCloser> m_zip;
    QTextCodec *m_codec;
    std::unique_ptr<zlib_filefunc64_def_s, TableDeleter> m_table;
    QIODevice *m_device = nullptr;
    bool m_ownsDevice = false;
};

#endif // TAROZIPREADER_H

/*
 * Reads ZIP archives through minizip, whose file access is routed to a QIODevice by a table of
 * callbacks. Opening fills that table and passes the device along as its opaque pointer. Queries
 * and extraction both act on minizip's current entry, so an archive must be open and positioned
 * first. Extraction is layered: the folder variant checks the entry's name, the file variant makes
 * the replacement atomic, and the device variant decompresses and checks the bytes.
 */
#include "core/tarozipreader.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextCodec>

#include <minizip/unzip.h>

namespace {

constexpr int kChunkSize = 8192;
// General-purpose flag bit 11: name and comment are UTF-8.
constexpr uLong kUtf8NameFlag = 0x0800;

QIODevice *deviceOf(voidpf stream)
{
    return static_cast<QIODevice *>(stream);
}

// The path minizip passes is ignored: the device arrives as `opaque` and is returned as the stream
// the other callbacks receive. Null tells minizip that the open failed.
voidpf ZCALLBACK openDevice(voidpf opaque, const void *, int)
{
    QIODevice *device = static_cast<QIODevice *>(opaque);
    return device->open(QIODevice::ReadOnly) ? device : nullptr;
}

uLong ZCALLBACK readDevice(voidpf, voidpf stream, void *buffer, uLong size)
{
    // read() gives -1 on error, which would become a huge count as uLong. Errors are therefore
    // passed on as 0, and for files testDeviceError() tells them from the end of the data.
    const qint64 count = deviceOf(stream)->read(static_cast<char *>(buffer), qint64(size));
    return count > 0 ? uLong(count) : 0;
}

uLong ZCALLBACK writeDevice(voidpf, voidpf stream, const void *buffer, uLong size)
{
    const qint64 count = deviceOf(stream)->write(static_cast<const char *>(buffer), qint64(size));
    return count > 0 ? uLong(count) : 0;
}

ZPOS64_T ZCALLBACK tellDevice(voidpf, voidpf stream)
{
    return ZPOS64_T(deviceOf(stream)->pos());
}

// Returns 0 for success, as fseek() does. On a 1000-byte device, offset 0 from the end gives
// position 1000, which tellDevice() then reports.
long ZCALLBACK seekDevice(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    QIODevice *device = deviceOf(stream);
    qint64 position;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        position = qint64(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        position = device->pos() + qint64(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        position = device->size() + qint64(offset);
        break;
    default:
        return -1;
    }
    return device->seek(position) ? 0 : -1;
}

int ZCALLBACK closeDevice(voidpf, voidpf stream)
{
    deviceOf(stream)->close();
    return 0;
}

// QIODevice::errorString() is never empty ("Unknown error"), so ask files for their error
// code; other devices report failures through their read results only.
int ZCALLBACK testDeviceError(voidpf, voidpf stream)
{
    const auto *file = qobject_cast<const QFileDevice *>(deviceOf(stream));
    return file && file->error() != QFileDevice::NoError ? 1 : 0;
}

// Unpacks a DOS stamp: the date is in the high 16 bits, the time in the low 16, with years counted
// from 1980 and seconds halved. 0x58B16DAF gives year 44, month 5, day 17 and 13:45 with 15
// half-seconds, so 2024-05-17 13:45:30. A stamp of 0 has month 0 and gives an invalid time.
QDateTime dosTime(uLong stamp)
{
    const QDate date(
        int((stamp >> 25) & 0x7F) + 1980, int((stamp >> 21) & 0x0F), int((stamp >> 16) & 0x1F));
    const QTime time(int((stamp >> 11) & 0x1F), int((stamp >> 5) & 0x3F), int(stamp & 0x1F) * 2);
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::LocalTime);
}

} // namespace

void TaroZipReader::ArchiveCloser::operator()(void *zip) const
{
    unzClose(zip);
}

// Defined here because the header only declares the table's struct, and delete needs the complete
// type.
void TaroZipReader::TableDeleter::operator()(zlib_filefunc64_def_s *table) const
{
    delete table;
}

TaroZipReader::TaroZipReader(const QString &path)
    : m_codec(QTextCodec::codecForLocale())
{
    if (!path.isEmpty())
        open(path);
}

TaroZipReader::~TaroZipReader()
{
    close();
}

bool TaroZipReader::open(const QString &path)
{
    close();
    return open(new QFile(path), true);
}

// With `owns`, a non-null device belongs to the reader from here on, even when opening fails:
// close() then deletes it. Without it, the device must outlive the open archive. A null device
// still closes the previous archive.
bool TaroZipReader::open(QIODevice *device, bool owns)
{
    close();
    if (!device)
        return false;
    m_device = device;
    m_ownsDevice = owns;
    m_table.reset(new zlib_filefunc64_def);
    m_table->zopen64_file = openDevice;
    m_table->zread_file = readDevice;
    m_table->zwrite_file = writeDevice;
    m_table->ztell64_file = tellDevice;
    m_table->zseek64_file = seekDevice;
    m_table->zclose_file = closeDevice;
    m_table->zerror_file = testDeviceError;
    m_table->opaque = device;
    m_zip.reset(unzOpen2_64("", m_table.get()));
    if (!m_zip) {
        close();
        return false;
    }
    return true;
}

// The archive goes first because unzClose() calls back into the device, which must still exist.
// Resetting the fields makes a repeated call harmless, as when open() calls this on a closed
// reader.
void TaroZipReader::close()
{
    m_zip.reset(); // closes the device through the table
    if (m_ownsDevice && m_device) {
        m_device->close();
        delete m_device;
    }
    m_device = nullptr;
    m_ownsDevice = false;
    m_table.reset();
}

bool TaroZipReader::goToFirstEntry()
{
    return m_zip && unzGoToFirstFile(m_zip.get()) == UNZ_OK;
}

bool TaroZipReader::entryInfo(TaroZipEntryInfo &info) const
{
    if (!m_zip)
        return false;
    // Asked twice: the first call gives the lengths of the name, extra field and comment, the
    // second fills buffers of those sizes. `info` is written only after both succeed.
    unz_file_info64 raw;
    if (unzGetCurrentFileInfo64(m_zip.get(), &raw, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    QByteArray name(int(raw.size_filename), '\0');
    QByteArray extra(int(raw.size_file_extra), '\0');
    QByteArray comment(int(raw.size_file_comment), '\0');
    if (unzGetCurrentFileInfo64(m_zip.get(), &raw, name.data(), uLong(name.size()), extra.data(),
            uLong(extra.size()), comment.data(), uLong(comment.size()))
        != UNZ_OK)
        return false;

    if (raw.flag & kUtf8NameFlag) {
        info.name = QString::fromUtf8(name);
        info.comment = QString::fromUtf8(comment);
    } else {
        info.name = m_codec->toUnicode(name);
        info.comment = m_codec->toUnicode(comment);
    }
    info.extra = extra;
    info.time = dosTime(raw.dosDate);
    info.compressedSize = qint64(raw.compressed_size);
    info.uncompressedSize = qint64(raw.uncompressed_size);
    return true;
}

bool TaroZipReader::extractTo(QIODevice *device, const QString &password)
{
    if (!m_zip || !device)
        return false;
    const QByteArray secret = m_codec->fromUnicode(password);
    // A null pointer, not an empty string, tells minizip that there is no password.
    if (unzOpenCurrentFilePassword(m_zip.get(), secret.isEmpty() ? nullptr : secret.constData())
        != UNZ_OK)
        return false;

    bool ok = true;
    QByteArray buffer(kChunkSize, Qt::Uninitialized);
    // An entry of 20000 bytes arrives as 8192, 8192 and 3616 bytes, then 0 for its end. A short
    // write counts as failure. Both failures leave the loop by break, not return, so the entry is
    // still closed below.
    for (;;) {
        const int count = unzReadCurrentFile(m_zip.get(), buffer.data(), unsigned(buffer.size()));
        if (count < 0) {
            ok = false; // damaged data or a wrong password
            break;
        }
        if (count == 0)
            break;
        if (device->write(buffer.constData(), count) != count) {
            ok = false;
            break;
        }
    }
    // The checksum is only compared when the entry was read to its end.
    const int closed = unzCloseCurrentFile(m_zip.get());
    return ok && closed == UNZ_OK;
}

bool TaroZipReader::extractToFile(const QString &path, const QString &password)
{
    if (!m_zip)
        return false;
    // QSaveFile writes to a temporary file and renames it over `path` in commit(), so a failed
    // extraction leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!extractTo(&file, password)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool TaroZipReader::extractToFolder(const QString &folder, const QString &password)
{
    TaroZipEntryInfo info;
    if (!entryInfo(info))
        return false;
    const QString name = safeFileName(info.name);
    if (name.isEmpty())
        return false;
    return extractToFile(QDir(folder).filePath(name), password);
}

// Refuses a name rather than trimming it: "notes.txt" comes back unchanged, while "docs/notes.txt"
// gives an empty text and extractToFolder() fails. Backslashes are refused on every platform, and
// so is an embedded null character.
QString TaroZipReader::safeFileName(const QString &entryName)
{
    if (entryName.isEmpty() || entryName == QLatin1String(".") || entryName == QLatin1String("..")
        || entryName.contains(QLatin1Char('/')) || entryName.contains(QLatin1Char('\\'))
        || entryName.contains(QChar(0)))
        return QString();
    return entryName;
}

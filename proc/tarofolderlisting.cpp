#include "proc/tarofolderlisting.h"

#include "av/taromediafilters.h"
#include "library/tarofolderpath.h"

#include <QDir>
#include <QDirIterator>
#include <QImageReader>
#include <QRegularExpression>
#include <QVariantMap>

namespace {

const QString kVideoKind = QStringLiteral("video");
const QString kAudioKind = QStringLiteral("audio");
const QString kImageKind = QStringLiteral("image");
const QString kFilterPrefix = QStringLiteral("*.");

// Camera RAW formats the picture loader reads besides Qt's own formats.
const char kRawExtensions[]
    = "3fr|ari|arw|srf|sr2|bay|crw|cr2|cap|iiq|eip|dcs|dcr|drf|k25|kdc|dng|erf|fff|mef|mos|mrw|"
      "nef|nrw|orf|pef|ptx|pxn|r3d|raf|raw|rw2|raw|rwl|dng|rwz|srw|x3f";

const QString kLastModifiedKey = QStringLiteral("last-modified");
const QString kSizeKey = QStringLiteral("size");
const QString kNameKey = QStringLiteral("name");

const int kGroupSize = 100;

QStringList buildImageFilters()
{
    QStringList filters;
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const QByteArray &format : formats)
        filters << kFilterPrefix + QString::fromLatin1(format).toLower();
    const QStringList raw = QString::fromLatin1(kRawExtensions).split(QLatin1Char('|'));
    for (const QString &extension : raw)
        filters << kFilterPrefix + extension;
    filters.removeDuplicates();
    filters.sort(Qt::CaseSensitive);
    return filters;
}

QStringList buildDefaultFilters()
{
    QStringList filters = videoFileFilters() + audioFileFilters();
    filters.removeDuplicates();
    filters.sort(Qt::CaseSensitive);
    return filters;
}

const QDir::Filters kCountFilters
    = QDir::Files | QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot;

} // namespace

QStringList mediaNameFilters(const QString &kind)
{
    if (kind == kVideoKind)
        return videoFileFilters();
    if (kind == kAudioKind)
        return audioFileFilters();
    if (kind == kImageKind) {
        // Function-level statics are built once, even when threads race for them.
        static const QStringList imageFilters = buildImageFilters();
        return imageFilters;
    }
    static const QStringList defaultFilters = buildDefaultFilters();
    return defaultFilters;
}

int countFolderEntries(const QString &dirPath, const QStringList &nameFilters)
{
    int count = 0;
    QDirIterator it(dirPath, nameFilters, kCountFilters);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

int countFolderEntries(const TaroFolderPath &folder, const QStringList &nameFilters)
{
    if (folder.isNull())
        return 0;
    int count = 0;
    QDirIterator it(folder.realPath(), nameFilters, kCountFilters);
    while (it.hasNext()) {
        it.next();
        // The folder refuses entries that are links to somewhere outside its binding.
        if (!folder.childFileInfo(it.fileName()).filePath().isEmpty())
            ++count;
    }
    return count;
}

int countMediaFiles(const QString &dirPath, const QString &kind)
{
    return countFolderEntries(dirPath, mediaNameFilters(kind));
}

int listSortFlags(const QString &key)
{
    if (key.isEmpty() || key == QLatin1String("name"))
        return QDir::Name;
    if (key == QLatin1String("new"))
        return QDir::Time;
    if (key == QLatin1String("old"))
        return QDir::Time | QDir::Reversed;
    if (key == QLatin1String("max"))
        return QDir::Size;
    if (key == QLatin1String("min"))
        return QDir::Size | QDir::Reversed;
    return QDir::NoSort;
}

bool compareListItems::operator()(const QVariant &a, const QVariant &b) const
{
    const QVariantMap first = a.toMap();
    const QVariantMap second = b.toMap();
    const bool reversed = m_flags & QDir::Reversed;
    if (m_flags & QDir::Time) {
        const qint64 d = first.value(kLastModifiedKey).toLongLong()
            - second.value(kLastModifiedKey).toLongLong();
        return reversed ? d < 0 : d > 0;
    }
    if (m_flags & QDir::Size) {
        const qint64 d = first.value(kSizeKey).toLongLong() - second.value(kSizeKey).toLongLong();
        return reversed ? d < 0 : d > 0;
    }
    const int c = QString::localeAwareCompare(
        first.value(kNameKey).toString(), second.value(kNameKey).toString());
    return reversed ? c > 0 : c < 0;
}

QString episodeKey(const QString &fileName)
{
    // No options: case-sensitive, and \d and \W keep to ASCII.
    static const QRegularExpression checksum(QStringLiteral("[0-9A-Fa-f]{8,}"));
    static const QRegularExpression number(QStringLiteral("\\d+[vVxX]?\\d*"));
    static const QRegularExpression nonWord(QStringLiteral("\\W+"));

    QString key = fileName;
    const int dot = key.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        key.truncate(dot);
    key.remove(checksum);
    key.remove(number);
    key.remove(nonWord);
    return key;
}

int listGroupSize()
{
    return kGroupSize;
}

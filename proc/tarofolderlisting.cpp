#include "proc/tarofolderlisting.h"

#include "av/taromediafilters.h"
#include "library/tarofolderpath.h"
#include "proc/taroprockeys.h"

#include <QDir>
#include <QDirIterator>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QVariantMap>

namespace {

using namespace TaroProc;

const QString kFilterPrefix = QStringLiteral("*.");

// Camera RAW formats the picture loader reads besides Qt's own formats.
const char kRawExtensions[]
    = "3fr|ari|arw|srf|sr2|bay|crw|cr2|cap|iiq|eip|dcs|dcr|drf|k25|kdc|dng|erf|fff|mef|mos|mrw|"
      "nef|nrw|orf|pef|ptx|pxn|r3d|raf|raw|rw2|raw|rwl|dng|rwz|srw|x3f";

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

// Matches file names against name filters as QDir does (wildcards, case ignored). QDir
// compiles one expression per filter for every listing; with hundreds of extensions per
// kind, a look-up of the extension is far cheaper and gives the same answer.
class NameFilterMatcher
{
public:
    explicit NameFilterMatcher(const QStringList &filters)
    {
        static const QRegularExpression plainExtension(QStringLiteral("^\\*\\.[^.*?\\[\\]]+$"));
        QStringList others;
        for (const QString &filter : filters) {
            if (plainExtension.match(filter).hasMatch())
                m_extensions.insert(filter.mid(2).toLower());
            else
                others << QRegularExpression::wildcardToRegularExpression(filter);
        }
        if (!others.isEmpty())
            m_others = QRegularExpression(
                others.join(QLatin1Char('|')), QRegularExpression::CaseInsensitiveOption);
    }

    bool matches(const QString &name) const
    {
        // No filter at all lets every name through, as in QDir.
        if (m_extensions.isEmpty() && m_others.pattern().isEmpty())
            return true;
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0 && m_extensions.contains(name.mid(dot + 1).toLower()))
            return true;
        return !m_others.pattern().isEmpty() && m_others.match(name).hasMatch();
    }

private:
    QSet<QString> m_extensions;
    QRegularExpression m_others;
};

// The entries of a folder a listing would show; `accept` may refuse one more.
template <typename Accept>
int countEntries(const QString &dirPath, const QStringList &nameFilters, Accept accept)
{
    const NameFilterMatcher matcher(nameFilters);
    int count = 0;
    QDirIterator it(dirPath, kCountFilters);
    while (it.hasNext()) {
        it.next();
        // Folders count whatever their names, as QDir::AllDirs exempts them from the filters.
        if (!it.fileInfo().isDir() && !matcher.matches(it.fileName()))
            continue;
        if (accept(it.fileName()))
            ++count;
    }
    return count;
}

} // namespace

QStringList mediaNameFilters(const QString &kind)
{
    if (kind == kKindVideo)
        return videoFileFilters();
    if (kind == kKindAudio)
        return audioFileFilters();
    if (kind == kKindImage) {
        // Function-level statics are built once, even when threads race for them.
        static const QStringList imageFilters = buildImageFilters();
        return imageFilters;
    }
    static const QStringList defaultFilters = buildDefaultFilters();
    return defaultFilters;
}

int countFolderEntries(const QString &dirPath, const QStringList &nameFilters)
{
    return countEntries(dirPath, nameFilters, [](const QString &) { return true; });
}

int countFolderEntries(const TaroFolderPath &folder, const QStringList &nameFilters)
{
    if (folder.isNull())
        return 0;
    // The folder refuses entries that are links to somewhere outside its binding.
    return countEntries(folder.realPath(), nameFilters, [&folder](const QString &name) {
        return !folder.childFileInfo(name).filePath().isEmpty();
    });
}

int countMediaFiles(const QString &dirPath, const QString &kind)
{
    return countFolderEntries(dirPath, mediaNameFilters(kind));
}

int listSortFlags(const QString &key)
{
    if (key.isEmpty() || key == kSortName)
        return QDir::Name;
    if (key == kSortNew)
        return QDir::Time;
    if (key == kSortOld)
        return QDir::Time | QDir::Reversed;
    if (key == kSortMax)
        return QDir::Size;
    if (key == kSortMin)
        return QDir::Size | QDir::Reversed;
    return QDir::NoSort;
}

bool compareListItems::operator()(const QVariant &a, const QVariant &b) const
{
    const QVariantMap first = a.toMap();
    const QVariantMap second = b.toMap();
    const bool reversed = m_flags & QDir::Reversed;
    if (m_flags & QDir::Time) {
        const qint64 d = first.value(kKeyLastModified).toLongLong()
            - second.value(kKeyLastModified).toLongLong();
        return reversed ? d < 0 : d > 0;
    }
    if (m_flags & QDir::Size) {
        const qint64 d = first.value(kKeySize).toLongLong() - second.value(kKeySize).toLongLong();
        return reversed ? d < 0 : d > 0;
    }
    const int c = QString::localeAwareCompare(
        first.value(kKeyName).toString(), second.value(kKeyName).toString());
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

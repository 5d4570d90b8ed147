#include "library/tarofolderpath.h"

#include "core/tarologger.h"
#include "platform/taroplatform.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QTextCodec>

namespace {

const QString kParentName = QStringLiteral("..");
const QByteArray kTag("listing");

// Folders already looked at for names no listing can show, with their modification time then:
// each is looked at and logged once until it changes, however often clients list it. When
// this many are remembered the memory starts over (a folder may then be logged again).
constexpr int kMaxNameChecks = 4096;
// Names one log record quotes; it counts the rest.
constexpr int kMaxQuotedNames = 5;

QMutex g_nameChecksMutex;
QHash<QString, qint64> g_nameChecks; // guarded by g_nameChecksMutex

// The bytes of a name as a shell's $'...' takes them: printable ASCII kept, the rest \xNN.
QString escapedName(const QByteArray &raw)
{
    QString text;
    for (const char c : raw) {
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7F && u != '\\' && u != '\'')
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x")
                + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return text;
}

// Entries whose names the file-name encoding can't carry are left out of every listing (Qt
// drops them, and no path could open them); the owner learns from the log which ones.
void reportUnlistableNames(const QString &realPath)
{
    const qint64 modified = QFileInfo(realPath).lastModified().toMSecsSinceEpoch();
    {
        QMutexLocker lock(&g_nameChecksMutex);
        const auto seen = g_nameChecks.constFind(realPath);
        if (seen != g_nameChecks.constEnd() && seen.value() == modified)
            return;
        if (g_nameChecks.size() >= kMaxNameChecks)
            g_nameChecks.clear();
        g_nameChecks.insert(realPath, modified);
    }
    QList<QByteArray> names;
    int count = 0;
    if (!undecodableEntryNames(realPath, kMaxQuotedNames, names, count) || count == 0)
        return;
    QStringList quoted;
    for (const QByteArray &name : names)
        quoted << escapedName(name);
    if (count > names.size())
        quoted << QStringLiteral("...");
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1: %2 entries left out of listings, their names are not valid %3 and "
                       "can't be opened by name: %4")
            .arg(realPath, QString::number(count),
                QString::fromLatin1(QTextCodec::codecForLocale()->name()),
                quoted.join(QStringLiteral(", "))));
}

// A name that can only stand for one entry of a folder.
bool isEntryName(const QString &name)
{
    return name != kParentName && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

TaroFolderPath::TaroFolderPath() = default;

TaroFolderPath::TaroFolderPath(const QString &virtualPath, const QString &realPath)
    : TaroFolderPath(virtualPath, realPath, realPath)
{
}

TaroFolderPath::TaroFolderPath(
    const QString &virtualPath, const QString &realPath, const QString &rootPath)
    : m_virtualPath(virtualPath)
    , m_realPath(realPath)
    , m_rootPath(rootPath)
{
}

QFileInfo TaroFolderPath::fileInfo() const
{
    return QFileInfo(m_realPath);
}

QDir TaroFolderPath::dir() const
{
    return QDir(m_realPath);
}

bool TaroFolderPath::staysInside(const QFileInfo &entry) const
{
    // Entries that are no links lie where their folder lies, and every folder of a pair was
    // reached from the binding's root through entries that stay inside.
    if (!entry.isSymLink())
        return true;
    return isInsideFolder(entry.canonicalFilePath(), QFileInfo(m_rootPath).canonicalFilePath());
}

QFileInfo TaroFolderPath::childFileInfo(const QString &name) const
{
    if (isNull() || !isEntryName(name))
        return QFileInfo();
    const QFileInfo entry(m_realPath + QLatin1Char('/') + name);
    if (!name.isEmpty() && !staysInside(entry))
        return QFileInfo();
    return entry;
}

TaroFolderPath TaroFolderPath::childFolder(const QString &name) const
{
    if (isNull() || name.isEmpty() || !isEntryName(name))
        return TaroFolderPath();
    const QFileInfo entry(QDir(m_realPath), name);
    if (!entry.isDir() || !entry.isReadable() || !staysInside(entry))
        return TaroFolderPath();
    return TaroFolderPath(
        m_virtualPath + QLatin1Char('/') + name, entry.absoluteFilePath(), m_rootPath);
}

QStringList TaroFolderPath::fileNames(const QStringList &nameFilters, int sortFlags) const
{
    QStringList names;
    if (isNull())
        return names;
    reportUnlistableNames(m_realPath);
    const QFileInfoList entries = QDir(m_realPath)
                                      .entryInfoList(nameFilters, QDir::Files | QDir::Readable,
                                          QDir::SortFlags(sortFlags) | QDir::LocaleAware);
    for (const QFileInfo &entry : entries) {
        if (staysInside(entry))
            names << entry.fileName();
    }
    return names;
}

QList<TaroFolderPath> TaroFolderPath::childFolders(int sortFlags) const
{
    QList<TaroFolderPath> folders;
    if (isNull())
        return folders;
    reportUnlistableNames(m_realPath);
    const QFileInfoList entries
        = QDir(m_realPath)
              .entryInfoList(QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot,
                  QDir::SortFlags(sortFlags) | QDir::LocaleAware);
    for (const QFileInfo &entry : entries) {
        if (staysInside(entry))
            folders << TaroFolderPath(m_virtualPath + QLatin1Char('/') + entry.fileName(),
                entry.absoluteFilePath(), m_rootPath);
    }
    return folders;
}

QString fileNameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

bool isInsideFolder(const QString &canonicalPath, const QString &canonicalFolder)
{
    if (canonicalPath.isEmpty() || canonicalFolder.isEmpty())
        return false;
    if (canonicalPath == canonicalFolder)
        return true;
    const QString prefix = canonicalFolder.endsWith(QLatin1Char('/'))
        ? canonicalFolder
        : canonicalFolder + QLatin1Char('/');
    return canonicalPath.startsWith(prefix);
}

#include "library/tarofolderpath.h"

namespace {

const QString kParentName = QStringLiteral("..");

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

#include "library/tarofilelistingworker.h"

#include "library/tarofilelisting.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Whether a canonical path lies in the canonical folder `bound` (or is it).
bool isInside(const QString &canonical, const QString &bound)
{
    if (canonical == bound || bound == QLatin1String("/"))
        return true;
    return canonical.startsWith(bound) && canonical.at(bound.size()) == QLatin1Char('/');
}

} // namespace

TaroFileListingWorker::TaroFileListingWorker(TaroFileListing *owner, const QStringList &roots,
    const QStringList &rootPaths, const QStringList &nameFilters, int sortFlags, bool recursive)
    : m_owner(owner)
    , m_roots(roots)
    , m_rootPaths(rootPaths)
    , m_nameFilters(nameFilters)
    , m_sortFlags(sortFlags)
    , m_recursive(recursive)
{
}

TaroFileListingWorker::~TaroFileListingWorker() = default;

void TaroFileListingWorker::run()
{
    for (int i = 0; i < m_roots.size() && !isAborted(); ++i) {
        const QString &realPath = m_rootPaths.value(i);
        if (!realPath.isEmpty()) {
            // Links may point anywhere; the listing stays inside the root's real folder.
            const QDir folder(realPath);
            const QString bound = folder.canonicalPath();
            if (!bound.isEmpty())
                walk(m_roots.at(i), folder, bound);
        }
        QThread::yieldCurrentThread();
    }
}

void TaroFileListingWorker::walk(
    const QString &virtualPath, const QDir &folder, const QString &bound)
{
    if (isAborted())
        return;
    const QString canonical = folder.canonicalPath();
    if (canonical.isEmpty() || !isInside(canonical, bound) || m_visited.contains(canonical))
        return;
    m_visited.insert(canonical);

    const QFileInfoList entries = folder.entryInfoList(m_nameFilters, QDir::Files | QDir::Readable,
        QDir::SortFlags(m_sortFlags) | QDir::LocaleAware);
    QStringList files;
    for (const QFileInfo &entry : entries) {
        if (isAborted())
            break;
        if (entry.isSymLink() && !isInside(entry.canonicalFilePath(), bound))
            continue;
        files << virtualPath + QLatin1Char('/') + entry.fileName();
    }
    if (isAborted())
        return;
    m_owner->addFolder(this, virtualPath, files);
    if (isAborted() || !m_recursive)
        return;

    const QStringList folders
        = folder.entryList(QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : folders) {
        if (isAborted())
            return;
        walk(virtualPath + QLatin1Char('/') + name, QDir(folder.absoluteFilePath(name)), bound);
    }
}

#include "library/tarofilesearchingworker.h"

#include "library/tarofilesearching.h"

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

TaroFileSearchingWorker::TaroFileSearchingWorker(TaroFileSearching *owner, const QStringList &roots,
    const QStringList &rootPaths, const QRegularExpression &expression,
    const QStringList &nameFilters, bool matchRootNames)
    : m_owner(owner)
    , m_roots(roots)
    , m_rootPaths(rootPaths)
    , m_expression(expression)
    , m_nameFilters(nameFilters)
    , m_matchRootNames(matchRootNames)
{
}

TaroFileSearchingWorker::~TaroFileSearchingWorker() = default;

void TaroFileSearchingWorker::run()
{
    if (m_matchRootNames) {
        QStringList batch;
        for (const QString &root : m_roots) {
            const QString name = root.mid(root.lastIndexOf(QLatin1Char('/')) + 1);
            if (m_expression.match(name).hasMatch())
                batch << root;
        }
        if (!isAborted() && !m_owner->deliver(this, batch))
            return;
    }
    for (int i = 0; i < m_roots.size() && !isAborted(); ++i) {
        const QString &realPath = m_rootPaths.value(i);
        if (!realPath.isEmpty()) {
            // Links may point anywhere; the walk stays inside the root's real folder.
            const QDir folder(realPath);
            const QString bound = folder.canonicalPath();
            if (!bound.isEmpty())
                walk(m_roots.at(i), folder, bound);
        }
        QThread::yieldCurrentThread();
    }
}

void TaroFileSearchingWorker::walk(
    const QString &virtualPath, const QDir &folder, const QString &bound)
{
    if (isAborted())
        return;
    const QString canonical = folder.canonicalPath();
    if (canonical.isEmpty() || !isInside(canonical, bound) || m_visited.contains(canonical))
        return;
    m_visited.insert(canonical);

    const QFileInfoList entries = folder.entryInfoList(m_nameFilters,
        QDir::Files | QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::NoSort);
    QStringList batch;
    for (const QFileInfo &entry : entries) {
        if (isAborted())
            break;
        const QString name = entry.fileName();
        if (!m_expression.match(name).hasMatch())
            continue;
        if (entry.isSymLink() && !isInside(entry.canonicalFilePath(), bound))
            continue;
        batch << virtualPath + QLatin1Char('/') + name;
    }
    if (isAborted() || !m_owner->deliver(this, batch))
        return;

    const QStringList folders
        = folder.entryList(QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : folders) {
        if (isAborted())
            return;
        walk(virtualPath + QLatin1Char('/') + name, QDir(folder.absoluteFilePath(name)), bound);
    }
}

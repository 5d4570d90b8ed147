#include "library/tarofolderwalker.h"

#include <QDir>
#include <QFileInfo>

TaroFolderWalker::TaroFolderWalker(const QStringList &roots, const QStringList &rootPaths)
    : m_roots(roots)
    , m_rootPaths(rootPaths)
{
}

TaroFolderWalker::~TaroFolderWalker() = default;

bool TaroFolderWalker::isInside(const QString &canonical, const QString &bound)
{
    if (canonical == bound || bound == QLatin1String("/"))
        return true;
    return canonical.startsWith(bound) && canonical.at(bound.size()) == QLatin1Char('/');
}

void TaroFolderWalker::walkRoots()
{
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

void TaroFolderWalker::walk(const QString &virtualPath, const QDir &folder, const QString &bound)
{
    if (isAborted())
        return;
    const QString canonical = folder.canonicalPath();
    if (canonical.isEmpty() || !isInside(canonical, bound) || m_visited.contains(canonical))
        return;
    m_visited.insert(canonical);

    if (!visitFolder(virtualPath, folder, bound) || isAborted())
        return;

    const QStringList folders
        = folder.entryList(QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : folders) {
        if (isAborted())
            return;
        walk(virtualPath + QLatin1Char('/') + name, QDir(folder.absoluteFilePath(name)), bound);
    }
}

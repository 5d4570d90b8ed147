/*
 * Searches file and folder names under a set of virtual roots and passes the matching virtual
 * paths to the owner in batches. run() first tries the root names if asked to, then walkRoots()
 * calls visitFolder() for the folders it reaches. A false from deliver() ends the search at the
 * root names; inside the walk it only leaves out the subfolders of that folder.
 */
#include "library/tarofilesearchingworker.h"

#include "library/tarofilesearching.h"

#include <QDir>
#include <QFileInfo>

TaroFileSearchingWorker::TaroFileSearchingWorker(TaroFileSearching *owner, const QStringList &roots,
    const QStringList &rootPaths, const QRegularExpression &expression,
    const QStringList &nameFilters, bool matchRootNames)
    : TaroFolderWalker(QStringLiteral("name search"), roots, rootPaths)
    , m_owner(owner)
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
        for (const QString &root : roots()) {
            // "/Movies" gives "Movies"; without a slash lastIndexOf() is -1 and the whole root is
            // the name.
            const QString name = root.mid(root.lastIndexOf(QLatin1Char('/')) + 1);
            if (m_expression.match(name).hasMatch())
                batch << root;
        }
        if (!isAborted() && !m_owner->deliver(this, batch))
            return;
    }
    walkRoots();
}

bool TaroFileSearchingWorker::visitFolder(
    const QString &virtualPath, const QDir &folder, const QString &bound)
{
    // AllDirs lists folders whatever the name filters are, so the filters narrow files only.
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
    return !isAborted() && m_owner->deliver(this, batch);
}

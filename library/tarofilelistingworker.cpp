/*
 * Turns each folder the walk reaches into a list of virtual file paths and gives it to the owning
 * listing. run() starts the walk over the roots, and visitFolder() filters and sorts one folder,
 * passes the gate, then hands over.
 */
#include "library/tarofilelistingworker.h"

#include "library/tarofilelisting.h"

#include <QDir>
#include <QFileInfo>

TaroFileListingWorker::TaroFileListingWorker(TaroFileListing *owner, const QStringList &roots,
    const QStringList &rootPaths, const QStringList &nameFilters, int sortFlags, bool recursive,
    TaroFileListing::FolderGate gate)
    : TaroFolderWalker(QStringLiteral("play list"), roots, rootPaths)
    , m_owner(owner)
    , m_nameFilters(nameFilters)
    , m_sortFlags(sortFlags)
    , m_recursive(recursive)
    , m_gate(std::move(gate))
{
}

TaroFileListingWorker::~TaroFileListingWorker() = default;

void TaroFileListingWorker::run()
{
    walkRoots();
}

bool TaroFileListingWorker::visitFolder(
    const QString &virtualPath, const QDir &folder, const QString &bound)
{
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
    if (m_gate)
        m_gate(virtualPath);
    // Checked again because the abort may have cut the loop short or come while the gate held the
    // thread; a partial list is not handed over.
    if (isAborted())
        return false;
    m_owner->addFolder(this, virtualPath, files);
    return m_recursive;
}

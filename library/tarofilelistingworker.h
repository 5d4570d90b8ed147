#ifndef TAROFILELISTINGWORKER_H
#define TAROFILELISTINGWORKER_H

#include "library/tarofilelisting.h"
#include "library/tarofolderwalker.h"

// Lists the media files of a listing's roots folder by folder on its own thread and hands
// each folder's files to its owner. Everything but the abort flag belongs to the worker
// thread once it runs.
class TaroFileListingWorker : public TaroFolderWalker
{
public:
    // rootPaths are the real folders of the virtual roots, in the same order; an empty one
    // is not listed. The gate, when set, is called before each folder is handed over.
    TaroFileListingWorker(TaroFileListing *owner, const QStringList &roots,
        const QStringList &rootPaths, const QStringList &nameFilters, int sortFlags,
        bool recursive, TaroFileListing::FolderGate gate = TaroFileListing::FolderGate());
    ~TaroFileListingWorker() override;

protected:
    void run() override;
    bool visitFolder(const QString &virtualPath, const QDir &folder, const QString &bound) override;

private:
    TaroFileListing *const m_owner;
    const QStringList m_nameFilters;
    const int m_sortFlags;
    const bool m_recursive;
    const TaroFileListing::FolderGate m_gate;
};

#endif // TAROFILELISTINGWORKER_H

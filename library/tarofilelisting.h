#ifndef TAROFILELISTING_H
#define TAROFILELISTING_H

#include "library/taroplaylistitem.h"
#include "library/taroplayliststep.h"

#include <QList>
#include <QMap>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TaroFileListingWorker;
class TaroFolderBinding;
class TaroFolderPath;

// A play list of the media files below a folder or a set of bindings: a worker thread lists
// them folder by folder into a map, which is flattened in key order (and shuffled on request)
// into the list clients step through. Every operation may be called from any thread.
class TaroFileListing
{
public:
    // Called on the worker thread with each folder's virtual path before its files are
    // stored; a test holds the background listing there to order it against the caller.
    using FolderGate = std::function<void(const QString &folderPath)>;

    TaroFileListing();
    ~TaroFileListing();

    TaroFileListing(const TaroFileListing &) = delete;
    TaroFileListing &operator=(const TaroFileListing &) = delete;

    // Lists anew below `root`; the files of `first` (the folder of the track being played)
    // are listed at once, before the background listing starts.
    void listFolder(const TaroFolderPath &root, const TaroFolderPath &first,
        const QStringList &nameFilters, int sortFlags, bool recursive, bool shuffled);
    // Lists anew from "/" below the given bindings, which the client may use.
    void listBindings(const QList<TaroFolderBinding> &bindings, const QStringList &nameFilters,
        int sortFlags, bool recursive, bool shuffled);

    QString path() const;
    bool isRecursive() const;
    int sortFlags() const;
    void setShuffled(bool shuffled);
    // The number of items as last built; no rebuild.
    int count() const;
    bool itemAt(int index, TaroPlayListItem &out);
    // Moves from a track, or from the first track below a folder, through the play list.
    // False with index -1 when the start is not in the list.
    bool step(int step, const QString &path, bool isFolder, TaroPlayListItem &out);
    // Drops a track from the play list and from its folder, so a rebuild keeps it out, and
    // so does the listing still running: its folders come without the track.
    void removeItem(const QString &path);
    // Whether the background listing still runs.
    bool isListing() const;
    // Taken by the listings started after the call.
    void setFolderGate(FolderGate gate);

private:
    friend class TaroFileListingWorker;

    void start(const QString &path, const QStringList &roots, const QStringList &rootPaths,
        const QString &firstPath, const QString &firstRealPath, const QStringList &nameFilters,
        int sortFlags, bool recursive, bool shuffled);
    // The play list, rebuilt first when stale.
    QStringList items();
    // The play list after waiting up to ms for a running worker to end.
    QStringList waitItems(int ms);
    // Worker thread only: stores the files of one folder.
    void addFolder(
        TaroFileListingWorker *worker, const QString &folderPath, const QStringList &files);

    mutable QReadWriteLock m_lock;
    QMap<QString, QStringList> m_folders; // guarded by m_lock
    QStringList m_items; // guarded by m_lock
    // Tracks dropped since the listing started; guarded by m_lock
    QSet<QString> m_removed;
    FolderGate m_gate; // guarded by m_lock
    QString m_path; // guarded by m_lock
    QStringList m_nameFilters; // guarded by m_lock
    int m_sortFlags = 0; // guarded by m_lock
    bool m_recursive = false; // guarded by m_lock
    bool m_shuffled = false; // guarded by m_lock
    bool m_stale = false; // guarded by m_lock
    // guarded by m_lock; shared so that a caller waiting for its end keeps it alive
    std::shared_ptr<TaroFileListingWorker> m_worker;
};

#endif // TAROFILELISTING_H

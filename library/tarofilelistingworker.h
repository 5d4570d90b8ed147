#ifndef TAROFILELISTINGWORKER_H
#define TAROFILELISTINGWORKER_H

#include <QSet>
#include <QStringList>
#include <QThread>

#include <atomic>

class QDir;
class TaroFileListing;

// Lists the media files of a listing's roots folder by folder on its own thread and hands
// each folder's files to its owner. Everything but the abort flag belongs to the worker
// thread once it runs.
class TaroFileListingWorker : public QThread
{
public:
    // rootPaths are the real folders of the virtual roots, in the same order; an empty one
    // is not listed.
    TaroFileListingWorker(TaroFileListing *owner, const QStringList &roots,
        const QStringList &rootPaths, const QStringList &nameFilters, int sortFlags,
        bool recursive);
    ~TaroFileListingWorker() override;

    // Asks the listing to end; safe from any thread.
    void abort() { m_abort.store(true, std::memory_order_relaxed); }
    bool isAborted() const { return m_abort.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    void walk(const QString &virtualPath, const QDir &folder, const QString &bound);

    TaroFileListing *const m_owner;
    const QStringList m_roots;
    const QStringList m_rootPaths;
    const QStringList m_nameFilters;
    const int m_sortFlags;
    const bool m_recursive;
    QSet<QString> m_visited; // canonical folder paths; worker thread only
    std::atomic<bool> m_abort { false };
};

#endif // TAROFILELISTINGWORKER_H

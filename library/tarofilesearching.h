#ifndef TAROFILESEARCHING_H
#define TAROFILESEARCHING_H

#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <memory>

class TaroFileSearchingWorker;
class TaroFolderBinding;
class TaroFolderPath;

// A background search of file and folder names below one shared folder or below several
// bindings; results are virtual paths handed over in portions. Every operation may be called
// from any thread; the walk runs on a worker thread of its own.
class TaroFileSearching
{
public:
    TaroFileSearching();
    ~TaroFileSearching();

    TaroFileSearching(const TaroFileSearching &) = delete;
    TaroFileSearching &operator=(const TaroFileSearching &) = delete;

    // Starts anew below one folder; the previous search is stopped and its results dropped.
    void searchFolder(
        const TaroFolderPath &folder, const QString &pattern, const QStringList &nameFilters);
    // Starts anew from "/" below the given bindings, matching their names too. The caller
    // passes only the bindings the client may search.
    void searchBindings(const QList<TaroFolderBinding> &bindings, const QString &pattern,
        const QStringList &nameFilters);

    // Up to n pending results, oldest first; nothing for n <= 0. Waits up to 1000 ms for a
    // running search that has nothing pending yet.
    QStringList takeResults(int n);
    bool hasMore() const;
    QString path() const;
    QString pattern() const;
    // Ends the current search; pending results stay and can still be taken.
    void stop();

    // The anchored, case-insensitive expression text of a pattern in which "*" stands for any
    // run of characters, "?" for at most one, and every other character for itself.
    static QString patternExpression(const QString &pattern);

private:
    friend class TaroFileSearchingWorker;

    void start(const QString &path, const QStringList &roots, const QStringList &rootPaths,
        const QString &pattern, const QStringList &nameFilters);
    // Worker thread only: appends a folder's matches, waiting while 100 or more are pending.
    // False when the worker is no longer current or nobody took results in time.
    bool deliver(TaroFileSearchingWorker *worker, const QStringList &batch);

    mutable QReadWriteLock m_lock;
    QWaitCondition m_handOff; // waited on with m_lock held for writing
    QString m_path; // guarded by m_lock
    QString m_pattern; // guarded by m_lock
    QStringList m_nameFilters; // guarded by m_lock
    QStringList m_results; // guarded by m_lock
    // guarded by m_lock; shared so that a caller waiting for its end keeps it alive
    std::shared_ptr<TaroFileSearchingWorker> m_worker;
};

#endif // TAROFILESEARCHING_H

#ifndef TAROFILESEARCHINGWORKER_H
#define TAROFILESEARCHINGWORKER_H

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QThread>

#include <atomic>

class QDir;
class TaroFileSearching;

// Walks the roots of one name search depth first on its own thread and hands each folder's
// matches to its owner, which may hold it back while the client falls behind. Everything but
// the abort flag belongs to the worker thread once it runs.
class TaroFileSearchingWorker : public QThread
{
public:
    // rootPaths are the real folders of the virtual roots, in the same order; an empty one
    // is not walked.
    TaroFileSearchingWorker(TaroFileSearching *owner, const QStringList &roots,
        const QStringList &rootPaths, const QRegularExpression &expression,
        const QStringList &nameFilters, bool matchRootNames);
    ~TaroFileSearchingWorker() override;

    // Asks the walk to end; safe from any thread.
    void abort() { m_abort.store(true, std::memory_order_relaxed); }
    bool isAborted() const { return m_abort.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    void walk(const QString &virtualPath, const QDir &folder, const QString &bound);

    TaroFileSearching *const m_owner;
    const QStringList m_roots;
    const QStringList m_rootPaths;
    const QRegularExpression m_expression;
    const QStringList m_nameFilters;
    const bool m_matchRootNames;
    QSet<QString> m_visited; // canonical folder paths; worker thread only
    std::atomic<bool> m_abort { false };
};

#endif // TAROFILESEARCHINGWORKER_H

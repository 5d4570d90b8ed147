#ifndef TAROFOLDERWALKER_H
#define TAROFOLDERWALKER_H

#include <QSet>
#include <QStringList>
#include <QThread>

#include <atomic>

class QDir;

// A thread that walks the real folders of virtual roots depth first, each folder once and at
// most kMaxWalkDepth levels below its root, and hands every folder to its subclass. Everything
// but the abort flag belongs to the worker thread once it runs.
class TaroFolderWalker : public QThread
{
public:
    ~TaroFolderWalker() override;

    // Asks the walk to end; safe from any thread.
    void abort() { m_abort.store(true, std::memory_order_relaxed); }
    bool isAborted() const { return m_abort.load(std::memory_order_relaxed); }

protected:
    // rootPaths are the real folders of the virtual roots, in the same order; an empty one
    // is not walked. `what` names the walk in the log ("name search").
    TaroFolderWalker(const QString &what, const QStringList &roots, const QStringList &rootPaths);

    const QStringList &roots() const { return m_roots; }
    // Walks the roots in order, yielding between them.
    void walkRoots();
    // Takes one folder of the walk; false leaves its subfolders out.
    virtual bool visitFolder(const QString &virtualPath, const QDir &folder, const QString &bound)
        = 0;
    // Whether a canonical path lies in the canonical folder `bound` (or is it).
    static bool isInside(const QString &canonical, const QString &bound);

private:
    void walk(const QString &virtualPath, const QDir &folder, const QString &bound, int depth);

    const QString m_what;
    const QStringList m_roots;
    const QStringList m_rootPaths;
    QSet<QString> m_visited; // canonical folder paths; worker thread only
    int m_rootIndex = 0; // the root being walked; worker thread only
    bool m_depthLogged = false; // worker thread only
    std::atomic<bool> m_abort { false };
};

#endif // TAROFOLDERWALKER_H

#ifndef TAROFILESEARCHINGWORKER_H
#define TAROFILESEARCHINGWORKER_H

#include "library/tarofolderwalker.h"

#include <QRegularExpression>

class TaroFileSearching;

// Walks the roots of one name search depth first on its own thread and hands each folder's
// matches to its owner, which may hold it back while the client falls behind. Everything but
// the abort flag belongs to the worker thread once it runs.
class TaroFileSearchingWorker : public TaroFolderWalker
{
public:
    // rootPaths are the real folders of the virtual roots, in the same order; an empty one
    // is not walked.
    TaroFileSearchingWorker(TaroFileSearching *owner, const QStringList &roots,
        const QStringList &rootPaths, const QRegularExpression &expression,
        const QStringList &nameFilters, bool matchRootNames);
    ~TaroFileSearchingWorker() override;

protected:
    void run() override;
    bool visitFolder(const QString &virtualPath, const QDir &folder, const QString &bound) override;

private:
    TaroFileSearching *const m_owner;
    const QRegularExpression m_expression;
    const QStringList m_nameFilters;
    const bool m_matchRootNames;
};

#endif // TAROFILESEARCHINGWORKER_H

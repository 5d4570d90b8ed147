#ifndef TAROPROCSEARCH_H
#define TAROPROCSEARCH_H

#include "proc/taroprochandler.h"

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroProcFileSearching;

// "/proc/search": a logged-in client searches the shared folders by name ("search"), takes
// further pages while the walk goes on ("search-more") and ends the walk ("stop"). The walk
// runs on a thread of the client session's own search; one handler object serves every
// connection thread and keeps no per-client state.
class TaroProcSearch : public TaroProcHandler
{
public:
    TaroProcSearch(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcSearch() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    // A new search, or with isNew false the continuation of the session's search when path,
    // pattern and media are unchanged; false after "err.path" or "err.pattern".
    bool search(const QSharedPointer<TaroNetSession> &session, const QUrl &url, QVariantMap &map,
        bool isNew);
    // Ends the session's walk; what it found and nobody took yet stays for "search-more".
    bool stopSearch(const QSharedPointer<TaroNetSession> &session, QVariantMap &map);
    // Takes up to limit found paths (none for limit <= 0) into "items" and sets "result".
    void collectResults(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
        QVariantMap &map, TaroProcFileSearching &search, int limit);
    // The item of one found path; empty when the path gives none (binding roots, entries gone).
    QVariantMap makeItem(
        const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &path);

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCSEARCH_H

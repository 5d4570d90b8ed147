#ifndef TAROPROCITEMLISTS_H
#define TAROPROCITEMLISTS_H

#include <QString>
#include <QStringList>
#include <QVariantMap>

class TaroProcListing;

// The list command's answers for a set of files rather than one folder: the items of paths a
// client names, the media files beside one file and the media a user left unfinished. Work
// only on their arguments and the listing's registries, so any connection thread may run them.
class TaroProcItemLists
{
public:
    // Runs "browse-items", "browse-siblings" or "browse-recent" for the session's user; false
    // for any other action, which is left to the caller.
    static bool handleAction(const TaroProcListing &listing, const QString &action,
        QVariantMap &map, const QString &userName);

    // Sets "items": one item per readable path, in the order given; with includeErrors an
    // error item for each path that can't be read. "browse-items" hands over at most the
    // first 200 paths of its "path-list".
    static void browseItems(const TaroProcListing &listing, QVariantMap &map,
        const QString &userName, const QStringList &paths, bool includeErrors);
    // Sets "path-list" to the media files of the file's folder (only the other episodes of its
    // series with "episode-filter"), or "error" when the folder can't be opened.
    static void browseSiblings(const TaroProcListing &listing, QVariantMap &map,
        const QString &userName, const QString &path);
    // Sets "items" to the user's unfinished media, newest first, at most "limit" (up to 200).
    static void browseRecent(
        const TaroProcListing &listing, QVariantMap &map, const QString &userName);
};

#endif // TAROPROCITEMLISTS_H

/*
 * Answers three actions about sets of files, writing each reply into the map that brought the
 * request. handleAction picks the method. browseItems turns paths into items through the file
 * registry, and browseRecent ends in it after collecting paths from a metadata cursor.
 * browseSiblings builds no items: it lists one folder and returns virtual paths.
 */
#include "proc/taroprocitemlists.h"

#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "library/tarometacursor.h"
#include "library/tarometaregistry.h"
#include "library/tarorecententry.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprockeys.h"
#include "proc/taroproclisting.h"
#include "proc/taroprocnumbers.h"

#include <QFileInfo>
#include <QUrl>

namespace {

using namespace TaroProc;

const QString kRootPath = QStringLiteral("/");
// Unfinished media in one answer when the client names no limit.
const int kDefaultRecentLimit = 30;
// Items one answer holds at most; the paths past them are ignored. A screenful and then some:
// a client pages through more, and one request can't make a reply of hundreds of megabytes.
const int kMaxItems = 200;

// The file or folder of a client path for the user. A binding's own folder is reached only by
// users who may open that binding: its real folder is nobody else's business.
QFileInfo readableFile(TaroFileRegistry *files, const QString &userName, const QString &path)
{
    // A default QFileInfo names no file and is not readable, so a refusal here ends in the same
    // branch of browseItems as an unreadable file.
    if (!files)
        return QFileInfo();
    // True for a path whose only slash is the first character: "/films" is checked as a binding,
    // while "/films/a.mkv" has a second slash at index 6 and goes straight to resolveFile.
    if (path.startsWith(QLatin1Char('/')) && path.indexOf(QLatin1Char('/'), 1) < 0) {
        const TaroFolderBinding binding = files->findBinding(path);
        if (!binding.isAccessibleBy(userName))
            return QFileInfo();
    }
    return files->resolveFile(userName, path);
}

} // namespace

bool TaroProcItemLists::handleAction(const TaroProcListing &listing, const QString &action,
    QVariantMap &map, const QString &userName)
{
    if (action == kActionBrowseItems) {
        QStringList paths;
        const QVariantList entries = map.value(kKeyPathList).toList();
        // The cap counts entries, not successes: of 250 paths the last 50 are dropped even if
        // earlier ones turn out to be unreadable.
        for (int i = 0; i < entries.size() && i < kMaxItems; ++i)
            paths << entries.at(i).toString();
        browseItems(listing, map, userName, paths, map.value(kKeyIncludeErrors).toBool());
        return true;
    }
    if (action == kActionBrowseSiblings) {
        browseSiblings(listing, map, userName, map.value(kKeyPath, kRootPath).toString());
        return true;
    }
    if (action == kActionBrowseRecent) {
        browseRecent(listing, map, userName);
        return true;
    }
    return false;
}

void TaroProcItemLists::browseItems(const TaroProcListing &listing, QVariantMap &map,
    const QString &userName, const QStringList &paths, bool includeErrors)
{
    TaroFileRegistry *files = listing.fileRegistry();
    QVariantList items;
    for (const QString &path : paths) {
        const QFileInfo fi = readableFile(files, userName, path);
        // This test also guards the use of files below: without a registry readableFile returns an
        // empty QFileInfo, so the null pointer is never reached.
        if (fi.isReadable()) {
            const QString type = files->mediaTypeOf(path);
            items << listing.makeItem(type, userName, path, fi, QUrl(), nullptr, true);
        } else if (includeErrors) {
            QVariantMap item;
            item.insert(kKeyName, fi.fileName());
            item.insert(kKeyPath, path);
            item.insert(kKeyType, kTypeError);
            item.insert(kKeyError, kErrPath);
            items << item;
        }
    }
    map.insert(kKeyItems, items);
}

void TaroProcItemLists::browseSiblings(
    const TaroProcListing &listing, QVariantMap &map, const QString &userName, const QString &path)
{
    TaroFileRegistry *files = listing.fileRegistry();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // left(slash) drops the slash too, so "/films/a.mkv" resolves the folder "/films".
    const TaroFolderPath folder
        = slash < 0 || !files ? TaroFolderPath() : files->resolveFolder(userName, path.left(slash));
    if (folder.isNull()) {
        map.insert(kKeyError, kErrPath);
        return;
    }

    const QStringList names = folder.fileNames(mediaNameFilters(files->mediaTypeOf(path)), 0);
    const QString prefix = folder.virtualPath() + QLatin1Char('/');
    const bool episodesOnly = map.value(kKeyEpisodeFilter).toBool();
    // The key comes from the name after the last slash. Names are matched by prefix, so an empty
    // key would let all of them through.
    const QString key = episodesOnly ? episodeKey(path.mid(slash + 1)) : QString();
    QStringList result;
    for (const QString &name : names) {
        if (!episodesOnly || episodeKey(name).startsWith(key, Qt::CaseInsensitive))
            result << prefix + name;
    }
    map.insert(kKeyPathList, result);
}

void TaroProcItemLists::browseRecent(
    const TaroProcListing &listing, QVariantMap &map, const QString &userName)
{
    const int limit = requestInt(map, kKeyLimit, kDefaultRecentLimit, 0, kMaxItems);
    QStringList paths;
    TaroMetaRegistry *metadata = listing.metadataRegistry();
    if (limit > 0 && metadata) {
        TaroMetaCursor cursor = metadata->unfinished(userName, QString());
        TaroRecentEntry row;
        while (paths.size() < limit && cursor.nextRecent(row))
            paths << row.path;
    }
    // Unreadable paths are dropped and not replaced, so the answer may hold fewer items than the
    // limit although more unfinished media exist.
    browseItems(listing, map, userName, paths, false);
}

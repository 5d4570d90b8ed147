/*
 * Searches the shared folders by name and hands out the found paths page by page. Each client
 * session keeps one search object, created on first use and guarded by the session's searching
 * mutex. A request either starts that search over or goes on with it, then takes a page of paths
 * and turns them into reply items. Stopping ends the walk but leaves the object in the session.
 * The handler itself holds just two registry pointers.
 */
#include "proc/taroprocsearch.h"

#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "net/taronetsession.h"
#include "proc/tarofolderlisting.h"
#include "proc/tarolistnetsession.h"
#include "proc/taroprocfilesearching.h"
#include "proc/taroprockeys.h"
#include "proc/taroproclisting.h"
#include "proc/taroprocnumbers.h"
#include "proc/taroprocpicturelinks.h"

#include <QFileInfo>
#include <QMutexLocker>

namespace {

using namespace TaroProc;

const QString kRootPath = QStringLiteral("/");
// Paths per page when the client names no limit, and at most: what a page leaves stays for
// "search-more", and one page can't turn into a reply of every file shared.
const int kDefaultLimit = 10;
const int kMaxLimit = 200;

} // namespace

TaroProcSearch::TaroProcSearch(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcSearch::~TaroProcSearch() = default;

bool TaroProcSearch::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    if (action == kActionSearch)
        return search(session, url, map, true);
    if (action == kActionSearchMore)
        return search(session, url, map, false);
    if (action == kActionStop)
        return stopSearch(session, map);
    // An unknown action is refused after the session check, with no error code added here.
    return false;
}

bool TaroProcSearch::search(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, QVariantMap &map, bool isNew)
{
    const QString media = map.value(kKeyMedia).toString();
    const QString path = map.value(kKeyPath).toString();
    const QString pattern = map.value(kKeyPattern).toString();
    // A limit of 0 takes no paths, yet the request still starts or keeps the search and reports
    // its state.
    const int limit = requestInt(map, kKeyLimit, kDefaultLimit, 0, kMaxLimit);
    // Both checks come before the session's search is touched, so a malformed request leaves a
    // running search alone.
    if (path.isEmpty()) {
        map.insert(kKeyError, kErrPath);
        return false;
    }
    if (pattern.isEmpty()) {
        map.insert(kKeyError, kErrPattern);
        return false;
    }

    // Held until return, taking the page included, so two requests of one session can't replace
    // the search or take from it at the same time.
    QMutexLocker locker(session->mutex(kMutexSearching));
    QSharedPointer<TaroProcFileSearching> searching
        = session->data(kDataSearching).dynamicCast<TaroProcFileSearching>();
    // The cast gives null when nothing is stored and also when the stored object is of another
    // type; either way a new search takes the slot.
    if (!searching) {
        searching.reset(new TaroProcFileSearching);
        session->setData(kDataSearching, searching);
    }

    // A "search-more" with the same path and pattern but another media kind doesn't continue: its
    // results would come from a walk with other name filters.
    const bool continues = !isNew && searching->path() == path && searching->pattern() == pattern
        && session->property(kPropertySearchingType).toString() == media;
    if (!continues) {
        session->setProperty(kPropertySearchingType, media);
        const QString userName = session->user().name();
        const QStringList filters = mediaNameFilters(media);
        if (path == kRootPath) {
            QList<TaroFolderBinding> kept;
            // Without a registry the list is empty, and the search is still restarted with it, so
            // older results aren't mistaken for this request's.
            const QList<TaroFolderBinding> bindings
                = m_files ? m_files->bindings() : QList<TaroFolderBinding>();
            for (const TaroFolderBinding &binding : bindings) {
                if (binding.isAccessibleBy(userName)
                    && (media.isEmpty() || binding.type() == media))
                    kept << binding;
            }
            searching->searchBindings(kept, pattern, filters);
        } else {
            // A path that opens no folder still replaces the older search, but walks nothing.
            const TaroFolderPath folder
                = m_files ? m_files->resolveFolder(userName, path) : TaroFolderPath();
            searching->searchFolder(folder, pattern, filters);
        }
    }

    collectResults(session, url, map, *searching, limit);
    return true;
}

bool TaroProcSearch::stopSearch(const QSharedPointer<TaroNetSession> &session, QVariantMap &map)
{
    Q_UNUSED(map);
    QMutexLocker locker(session->mutex(kMutexSearching));
    const QSharedPointer<TaroProcFileSearching> searching
        = session->data(kDataSearching).dynamicCast<TaroProcFileSearching>();
    if (searching) {
        searching->stop();
        session->removeProperty(kPropertySearchingType);
    }
    return true;
}

void TaroProcSearch::collectResults(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
    QVariantMap &map, TaroProcFileSearching &search, int limit)
{
    QVariantList items;
    // Taken paths don't come back on a later page, even those that give no item. A page of 10
    // paths with 3 vanished files therefore carries 7 items.
    for (const QString &path : search.takeResults(limit)) {
        const QVariantMap item = makeItem(session, url, path);
        if (!item.isEmpty())
            items << item;
    }
    if (!items.isEmpty())
        map.insert(kKeyItems, items);
    // Asked after the page was taken, so it tells what is left. "More" can come with no items at
    // all, so a client has to go by the result, not by the item count.
    map.insert(kKeyResult, search.hasMore() ? kResultMore : kResultDone);
}

QVariantMap TaroProcSearch::makeItem(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &path)
{
    // Looks for a second slash after the leading one. "/films" has none and is skipped as a
    // binding root; "/films/a.mkv" has one at index 6 and goes on.
    if (!m_files || path.indexOf(QLatin1Char('/'), 1) < 0)
        return QVariantMap();
    const QString type = m_files->mediaTypeOf(path);
    // The walk only reached folders the user could open; no second access test.
    const QFileInfo fi = m_files->resolveFile(QString(), path);
    if (!fi.isReadable())
        return QVariantMap();

    if (fi.isDir()) {
        QVariantMap item;
        item.insert(kKeyName, fi.fileName());
        item.insert(kKeyPath, path);
        item.insert(kKeyType, type);
        item.insert(kKeyLastModified, fi.lastModified().toMSecsSinceEpoch());
        // For a folder the size is its number of entries, counted with the name filters of its
        // media type, not bytes.
        item.insert(kKeySize,
            countFolderEntries(m_files->resolveFolder(QString(), path), mediaNameFilters(type)));
        return item;
    }

    const TaroProcListing listing(m_files, m_metadata);
    const QString userName = session->user().name();
    QVariantMap item = listing.makeItem(type, userName, path, fi, QUrl(), nullptr, true);
    if (type == kKindImage && item.contains(kKeyExtra)) {
        TaroListNetSession listSession(session, m_files);
        const TaroProcPictureLinks pictures = listSession.pictureLinks();
        if (!pictures.isNull()) {
            // toMap() returns a copy, so the changed map has to be put back into the item.
            QVariantMap extra = item.value(kKeyExtra).toMap();
            extra.insert(kKeyUrl, pictures.mediaUrl(url, path).toEncoded(QUrl::FullyEncoded));
            item.insert(kKeyExtra, extra);
        }
    }
    return item;
}

#include "proc/taroprocsearch.h"

#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "net/taronetsession.h"
#include "proc/tarofolderlisting.h"
#include "proc/tarolistnetsession.h"
#include "proc/taroprocfilesearching.h"
#include "proc/taroproclisting.h"
#include "proc/taroprocpicturelinks.h"

#include <QFileInfo>
#include <QMutexLocker>

namespace {

// Actions.
const QString kSearchAction = QStringLiteral("search");
const QString kSearchMoreAction = QStringLiteral("search-more");
const QString kStopAction = QStringLiteral("stop");

// Request keys.
const QString kMediaKey = QStringLiteral("media");
const QString kPathKey = QStringLiteral("path");
const QString kPatternKey = QStringLiteral("pattern");
const QString kLimitKey = QStringLiteral("limit");

// Reply and item keys.
const QString kItemsKey = QStringLiteral("items");
const QString kResultKey = QStringLiteral("result");
const QString kResultMore = QStringLiteral("more");
const QString kResultDone = QStringLiteral("done");
const QString kErrorKey = QStringLiteral("error");
const QString kErrPath = QStringLiteral("err.path");
const QString kErrPattern = QStringLiteral("err.pattern");
const QString kNameKey = QStringLiteral("name");
const QString kTypeKey = QStringLiteral("type");
const QString kLastModifiedKey = QStringLiteral("last-modified");
const QString kSizeKey = QStringLiteral("size");
const QString kExtraKey = QStringLiteral("extra");
const QString kUrlKey = QStringLiteral("url");

// Session state of the search.
const QByteArray kSearchingMutex("searching");
const QByteArray kSearchingData("file-searching");
const QByteArray kSearchingTypeProperty("file-searching-type");

const QString kRootPath = QStringLiteral("/");
const QString kImageKind = QStringLiteral("image");
// Paths per page when the client names no limit.
const int kDefaultLimit = 10;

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
    if (action == kSearchAction)
        return search(session, url, map, true);
    if (action == kSearchMoreAction)
        return search(session, url, map, false);
    if (action == kStopAction)
        return stopSearch(session, map);
    return false;
}

bool TaroProcSearch::search(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, QVariantMap &map, bool isNew)
{
    const QString media = map.value(kMediaKey).toString();
    const QString path = map.value(kPathKey).toString();
    const QString pattern = map.value(kPatternKey).toString();
    const int limit = map.value(kLimitKey, kDefaultLimit).toInt();
    if (path.isEmpty()) {
        map.insert(kErrorKey, kErrPath);
        return false;
    }
    if (pattern.isEmpty()) {
        map.insert(kErrorKey, kErrPattern);
        return false;
    }

    QMutexLocker locker(session->mutex(kSearchingMutex));
    QSharedPointer<TaroProcFileSearching> searching
        = session->data(kSearchingData).dynamicCast<TaroProcFileSearching>();
    if (!searching) {
        searching.reset(new TaroProcFileSearching);
        session->setData(kSearchingData, searching);
    }

    const bool continues = !isNew && searching->path() == path && searching->pattern() == pattern
        && session->property(kSearchingTypeProperty).toString() == media;
    if (!continues) {
        session->setProperty(kSearchingTypeProperty, media);
        const QString userName = session->user().name();
        const QStringList filters = mediaNameFilters(media);
        if (path == kRootPath) {
            QList<TaroFolderBinding> kept;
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
    QMutexLocker locker(session->mutex(kSearchingMutex));
    const QSharedPointer<TaroProcFileSearching> searching
        = session->data(kSearchingData).dynamicCast<TaroProcFileSearching>();
    if (searching) {
        searching->stop();
        session->removeProperty(kSearchingTypeProperty);
    }
    return true;
}

void TaroProcSearch::collectResults(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
    QVariantMap &map, TaroProcFileSearching &search, int limit)
{
    QVariantList items;
    for (const QString &path : search.takeResults(limit)) {
        const QVariantMap item = makeItem(session, url, path);
        if (!item.isEmpty())
            items << item;
    }
    if (!items.isEmpty())
        map.insert(kItemsKey, items);
    map.insert(kResultKey, search.hasMore() ? kResultMore : kResultDone);
}

QVariantMap TaroProcSearch::makeItem(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &path)
{
    if (!m_files || path.indexOf(QLatin1Char('/'), 1) < 0)
        return QVariantMap();
    const QString type = m_files->mediaTypeOf(path);
    // The walk only reached folders the user could open; no second access test.
    const QFileInfo fi = m_files->resolveFile(QString(), path);
    if (!fi.isReadable())
        return QVariantMap();

    if (fi.isDir()) {
        QVariantMap item;
        item.insert(kNameKey, fi.fileName());
        item.insert(kPathKey, path);
        item.insert(kTypeKey, type);
        item.insert(kLastModifiedKey, fi.lastModified().toMSecsSinceEpoch());
        item.insert(kSizeKey,
            countFolderEntries(m_files->resolveFolder(QString(), path), mediaNameFilters(type)));
        return item;
    }

    const TaroProcListing listing(m_files, m_metadata);
    const QString userName = session->user().name();
    QVariantMap item = listing.makeItem(type, userName, path, fi, QUrl(), nullptr, true);
    if (type == kImageKind && item.contains(kExtraKey)) {
        TaroListNetSession listSession(session, m_files);
        const TaroProcPictureLinks pictures = listSession.pictureLinks();
        if (!pictures.isNull()) {
            QVariantMap extra = item.value(kExtraKey).toMap();
            extra.insert(kUrlKey, pictures.mediaUrl(url, path).toEncoded(QUrl::FullyEncoded));
            item.insert(kExtraKey, extra);
        }
    }
    return item;
}

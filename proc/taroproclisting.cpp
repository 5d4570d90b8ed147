#include "proc/taroproclisting.h"

#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "library/tarometaregistry.h"
#include "proc/tarofolderlisting.h"
#include "proc/tarolistsession.h"
#include "proc/taroprocauth.h"
#include "proc/taroprochandler.h"
#include "proc/taroprocpicturelinks.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Actions.
const QString kHomeAction = QStringLiteral("home");
const QString kListAction = QStringLiteral("list");
const QString kBrowseAction = QStringLiteral("browse");

// Request keys.
const QString kPathRequestKey = QStringLiteral("path");
const QString kMediaKey = QStringLiteral("media");
const QString kSortKey = QStringLiteral("sort");
const QString kSamplesKey = QStringLiteral("samples");
const QString kCacheKey = QStringLiteral("cache");
const QString kCacheFoldersKey = QStringLiteral("cache-folders");

// Reply keys.
const QString kItemsKey = QStringLiteral("items");
const QString kFoldersKey = QStringLiteral("folders");
const QString kFilesKey = QStringLiteral("files");
const QLatin1String kErrorKey(TaroProcHandler::kKeyError);
const QString kErrFolder = QStringLiteral("err.folder");

// Item keys.
const QLatin1String kNameKey(kListItemName);
const QLatin1String kPathKey(kListItemPath);
const QLatin1String kTypeKey(kListItemType);
const QLatin1String kLastModifiedKey(kListItemLastModified);
const QLatin1String kSizeKey(kListItemSize);
const QLatin1String kSamplesItemKey(kListItemSamples);
const QLatin1String kExtraKey(kListItemExtra);
const QString kTitleKey = QStringLiteral("title");
const QString kArtistKey = QStringLiteral("artist");
const QString kAlbumKey = QStringLiteral("album");
const QString kImageKey = QStringLiteral("image");
const QString kDurationKey = QStringLiteral("duration");
const QString kWidthKey = QStringLiteral("width");
const QString kHeightKey = QStringLiteral("height");
const QString kProgressKey = QStringLiteral("progress");
const QString kUrlKey = QStringLiteral("url");

// Session state of the folder cache.
const QByteArray kListMutex("list");
const QByteArray kSignatureProperty("proc-list-folder-signature");
const QByteArray kFilesProperty("proc-list-folder-files");
const QByteArray kClientVersionProperty(TaroProcAuth::kPropertyClientVersion);

const QLatin1String kMediaKind(kMediaKindAll);
const QLatin1String kVideoKind(kMediaKindVideo);
const QLatin1String kImageKind(kMediaKindImage);
const QLatin1String kFolderSuffix(kFolderTypeSuffix);

// Clients above this version understand group items.
const int kGroupingClientVersion = 9;
// Folders with more files than this are shown in groups.
const int kGroupingThreshold = 199;
// A preloaded row whose time lies this far from the file's is stale.
const qint64 kPreloadedTolerance = 3000; // ms
const QChar kLabelMark(0x00BB);

qint64 modifiedMs(const QFileInfo &fi)
{
    return fi.lastModified().toMSecsSinceEpoch();
}

// Metadata rows read with the user's progress for these kinds.
bool readsProgress(const QString &kind)
{
    return kind.startsWith(kMediaKind) || kind.startsWith(kVideoKind);
}

int labelWidthFor(int count)
{
    return int(std::ceil(std::log10(double(count))));
}

QString groupLabelText(
    const QString &kind, const QString &label, int sortFlags, const QFileInfo &fi)
{
    if (kind == kImageKind)
        return label;
    const QString lead = label + QLatin1Char(' ') + kLabelMark;
    const QLocale locale = QLocale::system();
    if (sortFlags & QDir::Size) {
        const qint64 size = fi.size();
        if (size < 1000)
            return QStringLiteral("%1 %2B").arg(lead, locale.toString(size));
        if (size <= 999999)
            return QStringLiteral("%1 %2KB").arg(lead, locale.toString(size / 1000));
        return QStringLiteral("%1 %2MB").arg(lead, locale.toString(size / 1000000));
    }
    if (sortFlags & QDir::Time) {
        QString text = QStringLiteral("%1 %2").arg(
            lead, locale.toString(fi.lastModified(), QLocale::ShortFormat));
        text.replace(QLatin1Char('/'), QLatin1Char('-'));
        return text;
    }
    return QStringLiteral("%1 %2").arg(lead, fi.completeBaseName());
}

QVariantMap extraFrom(const TaroMediaInfo &row, const QUrl &url)
{
    QVariantMap extra;
    extra.insert(kTitleKey, row.title);
    if (!row.artist.isEmpty())
        extra.insert(kArtistKey, row.artist);
    if (!row.album.isEmpty())
        extra.insert(kAlbumKey, row.album);
    if (!row.image.isEmpty())
        extra.insert(kImageKey, row.image);
    if (row.duration != 0) // NaN included
        extra.insert(kDurationKey, row.duration);
    if (row.width != 0)
        extra.insert(kWidthKey, row.width);
    if (row.height != 0)
        extra.insert(kHeightKey, row.height);
    if (row.progress != 0) // NaN included
        extra.insert(kProgressKey, row.progress);
    if (!url.isEmpty())
        extra.insert(kUrlKey, url.toEncoded(QUrl::FullyEncoded));
    return extra;
}

void storeList(QVariantMap &map, const QString &key, const QVariantList &list)
{
    if (!list.isEmpty())
        map.insert(key, list);
}

} // namespace

TaroProcListing::TaroProcListing(TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : m_files(files)
    , m_metadata(metadata)
{
}

bool TaroProcListing::browseAction(TaroListSession &session, const QUrl &url, const QString &action,
    QVariantMap &map, const QString &userName) const
{
    QString path;
    if (action == kHomeAction)
        path = QStringLiteral("/");
    else if (action == kListAction || action == kBrowseAction)
        path = map.value(kPathRequestKey, QStringLiteral("/")).toString();
    else
        return false;

    const bool browse = action == kBrowseAction;
    if (path.isEmpty() || path == QLatin1String("/"))
        browseRoot(map, userName, browse);
    else
        browseFolder(session, url, map, userName, path, browse);
    return true;
}

void TaroProcListing::browseRoot(QVariantMap &map, const QString &userName, bool browse) const
{
    QString kind = map.value(kMediaKey).toString();
    if (kind == kMediaKind)
        kind.clear();
    const int flags = listSortFlags(map.value(kSortKey).toString());
    const int samples = map.value(kSamplesKey).toInt();

    QVariantList items;
    const QList<TaroFolderBinding> bindings
        = m_files ? m_files->bindings() : QList<TaroFolderBinding>();
    for (const TaroFolderBinding &binding : bindings) {
        const QString type = binding.type();
        if (!kind.isEmpty() && type != kind)
            continue;
        if (!binding.isAccessibleBy(userName))
            continue;
        const QFileInfo fi = binding.fileInfo();
        if (!fi.isReadable())
            continue;
        const TaroFolderPath root = binding.rootPath();
        const int count = countFolderEntries(root, mediaNameFilters(type));
        QVariantMap item;
        item.insert(kNameKey, binding.name());
        item.insert(kPathKey, QString(QLatin1Char('/') + binding.name()));
        item.insert(kTypeKey, type + kFolderSuffix);
        item.insert(kLastModifiedKey, modifiedMs(fi));
        item.insert(kSizeKey, count);
        if (count > 0 && samples > 0) {
            const QVariantList pictures = folderSamples(root, samples);
            if (!pictures.isEmpty())
                item.insert(kSamplesItemKey, pictures);
        }
        items << item;
    }
    if (items.isEmpty())
        return;
    std::sort(items.begin(), items.end(), compareListItems(flags));
    map.insert(browse ? kItemsKey : kFoldersKey, items);
}

void TaroProcListing::browseFolder(TaroListSession &session, const QUrl &url, QVariantMap &map,
    const QString &userName, const QString &path, bool browse) const
{
    static const QRegularExpression groupPath(QStringLiteral("^(/.+)/\\t\\[(\\d+)\\]\\t$"));

    QString folderPath = path;
    int first = -1;
    const QRegularExpressionMatch match = groupPath.match(path);
    if (match.hasMatch()) {
        folderPath = match.captured(1);
        // A number too large for an int reads 0 and lists the whole folder, as [0] does.
        first = match.captured(2).toInt() - 1;
    }

    const TaroFolderPath folder
        = m_files ? m_files->resolveFolder(userName, folderPath) : TaroFolderPath();
    if (folder.isNull()) {
        map.insert(kErrorKey, kErrFolder);
        return;
    }

    QVariantList fileItems;
    QVariantList ownFolderItems;
    QVariantList &folderItems = browse ? fileItems : ownFolderItems;
    if (first < 0) {
        listSubfolders(map, userName, folder, folderItems);
        listFolderFiles(session, map, userName, folder, url, folderItems, fileItems);
    } else {
        listGroupFiles(
            session, map, userName, folder, url, first / listGroupSize(), folderItems, fileItems);
    }

    if (browse) {
        storeList(map, kItemsKey, fileItems);
    } else {
        storeList(map, kFoldersKey, ownFolderItems);
        storeList(map, kFilesKey, fileItems);
    }
}

QStringList TaroProcListing::cachedFolderFiles(TaroListSession &session,
    const TaroFolderPath &folder, const QString &kind, const QStringList &nameFilters,
    int sortFlags) const
{
    QMutexLocker lock(session.mutex(kListMutex));
    const QFileInfo fi = folder.fileInfo();
    const QString signature = QStringLiteral("%1|%2|%3|%4")
                                  .arg(kind, QString::number(sortFlags), fi.absoluteFilePath(),
                                      QString::number(modifiedMs(fi)));
    if (session.property(kSignatureProperty).toString() == signature)
        return session.property(kFilesProperty).toStringList();
    const QStringList names = folder.fileNames(nameFilters, sortFlags);
    session.setProperty(kSignatureProperty, signature);
    session.setProperty(kFilesProperty, names);
    return names;
}

void TaroProcListing::listSubfolders(const QVariantMap &request, const QString &userName,
    const TaroFolderPath &folder, QVariantList &folderItems) const
{
    const QString kind = request.value(kMediaKey).toString();
    const int flags = listSortFlags(request.value(kSortKey).toString());
    const int samples = request.value(kSamplesKey).toInt();
    const int cacheFolders = request.value(kCacheFoldersKey).toInt();
    const QStringList filters = mediaNameFilters(kind);

    const QList<TaroFolderPath> subfolders = folder.childFolders(flags);
    for (const TaroFolderPath &sub : subfolders) {
        const QFileInfo fi = sub.fileInfo();
        const bool counted = cacheFolders == 0 || folderItems.size() < cacheFolders;
        const int count = counted ? countFolderEntries(sub, filters) : 0;
        QVariantMap item;
        item.insert(kNameKey, fi.fileName());
        item.insert(kPathKey, sub.virtualPath());
        item.insert(kTypeKey, kind + kFolderSuffix);
        item.insert(kLastModifiedKey, modifiedMs(fi));
        if (counted)
            item.insert(kSizeKey, count);
        if (counted && count > 0 && samples > 0) {
            const QVariantList pictures = folderSamples(sub, samples);
            if (!pictures.isEmpty())
                item.insert(kSamplesItemKey, pictures);
        }
        folderItems << item;
    }
    if (flags & QDir::Size)
        std::sort(folderItems.begin(), folderItems.end(), compareListItems(flags));
}

QVariantMap TaroProcListing::makeItem(const QString &type, const QString &userName,
    const QString &path, const QFileInfo &fi, const QUrl &url, const PreloadedRows *rows,
    bool withInfo) const
{
    QVariantMap item;
    item.insert(kNameKey, fi.fileName());
    item.insert(kPathKey, path);
    item.insert(kTypeKey, type);
    item.insert(kLastModifiedKey, modifiedMs(fi));
    item.insert(kSizeKey, fi.size());
    if (!withInfo)
        return item;

    TaroMediaInfo row;
    bool found = false;
    if (rows) {
        const auto it = rows->constFind(path);
        if (it != rows->constEnd() && it->size == fi.size()
            && std::llabs(it->modified - modifiedMs(fi)) < kPreloadedTolerance) {
            row = *it;
            found = true;
        }
    } else if (m_metadata) {
        found = readsProgress(type) ? m_metadata->infoForUser(userName, path, fi, row)
                                    : m_metadata->info(path, fi, row);
    }
    if (found)
        item.insert(kExtraKey, extraFrom(row, url));
    return item;
}

QVariantList TaroProcListing::folderSamples(const TaroFolderPath &folder, int count) const
{
    QVariantList out;
    collectSamples(0, m_metadata, folder, count, out);
    return out;
}

int TaroProcListing::collectSamples(int depth, TaroMetaRegistry *metadata,
    const TaroFolderPath &folder, int remaining, QVariantList &out)
{
    if (remaining <= 0 || !metadata || folder.isNull())
        return remaining;

    const QString virtualDir = folder.virtualPath();
    TaroMetaCursor cursor = metadata->infoList(virtualDir);
    TaroMediaInfo row;
    QString lastAlbum;
    while (cursor.nextInfo(row)) {
        // Through the folder, so that a row never leads to a file outside the binding.
        const QString name = row.path.mid(virtualDir.size() + 1);
        if (name.isEmpty() || !folder.childFileInfo(name).isReadable())
            continue;
        if (row.image.isNull())
            continue;
        if (row.album.isEmpty() || row.album != lastAlbum) {
            out << row.image;
            lastAlbum = row.album;
            if (--remaining == 0)
                return 0;
        }
    }

    if (depth == 0) {
        const int limit = 2 * remaining;
        const QList<TaroFolderPath> subfolders = folder.childFolders(QDir::NoSort);
        int visited = 0;
        for (const TaroFolderPath &sub : subfolders) {
            if (remaining <= 0 || visited >= limit)
                break;
            remaining = collectSamples(1, metadata, sub, remaining, out);
            ++visited;
        }
    }
    return remaining;
}

void TaroProcListing::listFolderFiles(TaroListSession &session, const QVariantMap &request,
    const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl,
    QVariantList &folderItems, QVariantList &fileItems) const
{
    const QString kind = request.value(kMediaKey).toString();
    const int flags = listSortFlags(request.value(kSortKey).toString());
    const int samples = request.value(kSamplesKey).toInt();
    const QStringList names
        = cachedFolderFiles(session, folder, kind, mediaNameFilters(kind), flags);
    if (names.isEmpty())
        return;

    if (session.property(kClientVersionProperty, 0).toInt() > kGroupingClientVersion
        && names.size() > kGroupingThreshold) {
        listGroups(kind, folder, flags, names, folderItems, samples);
        return;
    }

    const int cache = request.value(kCacheKey).toInt();
    PreloadedRows rows;
    TaroProcPictureLinks pictures;
    if (cache >= 1) {
        if (m_metadata) {
            TaroMetaCursor cursor = readsProgress(kind)
                ? m_metadata->infoListForUser(userName, folder.virtualPath())
                : m_metadata->infoList(folder.virtualPath());
            TaroMediaInfo row;
            while (rows.size() < cache && cursor.nextInfo(row))
                rows.insert(row.path, row);
        }
        if (kind == kImageKind)
            pictures = session.pictureLinks();
    }

    for (const QString &name : names) {
        const QFileInfo fi = folder.childFileInfo(name);
        const QString path = folder.virtualPath() + QLatin1Char('/') + fi.fileName();
        const QUrl url = pictures.isNull() ? QUrl() : pictures.mediaUrl(requestUrl, path);
        fileItems << makeItem(kind, userName, path, fi, url, &rows, cache >= 1);
    }
}

void TaroProcListing::listGroups(const QString &kind, const TaroFolderPath &folder, int sortFlags,
    const QStringList &names, QVariantList &folderItems, int samples) const
{
    const int labelWidth = labelWidthFor(names.size());
    for (int start = 0; start < names.size(); start += listGroupSize())
        folderItems << makeGroupItem(kind, folder, names, start, labelWidth, sortFlags, samples);
}

QVariantMap TaroProcListing::makeGroupItem(const QString &kind, const TaroFolderPath &folder,
    const QStringList &names, int start, int labelWidth, int sortFlags, int samples) const
{
    const int count = names.size();
    const QFileInfo fi = folder.childFileInfo(names.at(start));
    const QString label = QStringLiteral("[%1]").arg(start + 1, labelWidth, 10, QLatin1Char('0'));

    QVariantMap item;
    item.insert(kNameKey, groupLabelText(kind, label, sortFlags, fi));
    item.insert(kPathKey, QStringLiteral("%1/\t%2\t").arg(folder.virtualPath(), label));
    item.insert(kTypeKey, kind + kFolderSuffix);
    item.insert(kLastModifiedKey, modifiedMs(fi));
    item.insert(kSizeKey, qMin(listGroupSize(), count - start));

    if (samples > 0 && m_metadata) {
        QVariantList pictures;
        for (int i = start; i < start + samples && i < count; ++i) {
            const QFileInfo sample = folder.childFileInfo(names.at(i));
            const QString path = folder.virtualPath() + QLatin1Char('/') + sample.fileName();
            TaroMediaInfo row;
            if (m_metadata->info(path, sample, row))
                pictures << row.image;
        }
        if (!pictures.isEmpty())
            item.insert(kSamplesItemKey, pictures);
    }
    return item;
}

void TaroProcListing::listGroupFiles(TaroListSession &session, const QVariantMap &request,
    const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl, int group,
    QVariantList &folderItems, QVariantList &fileItems) const
{
    const QString kind = request.value(kMediaKey).toString();
    const int flags = listSortFlags(request.value(kSortKey).toString());
    const int cache = request.value(kCacheKey).toInt();
    const int samples = request.value(kSamplesKey).toInt();
    const QStringList names
        = cachedFolderFiles(session, folder, kind, mediaNameFilters(kind), flags);
    if (names.isEmpty())
        return;

    TaroProcPictureLinks pictures;
    if (cache >= 1 && kind == kImageKind)
        pictures = session.pictureLinks();

    const int count = names.size();
    const int groupSize = listGroupSize();
    const int labelWidth = labelWidthFor(count);
    const int start = int(qBound(qint64(0), qint64(group) * groupSize, qint64(count)));
    const int end = qMin(start + groupSize, count);

    if (start >= groupSize)
        folderItems << makeGroupItem(
            kind, folder, names, start - groupSize, labelWidth, flags, samples);
    for (int i = start; i < end; ++i) {
        const QFileInfo fi = folder.childFileInfo(names.at(i));
        const QString path = folder.virtualPath() + QLatin1Char('/') + fi.fileName();
        const QUrl url = pictures.isNull() ? QUrl() : pictures.mediaUrl(requestUrl, path);
        fileItems << makeItem(kind, userName, path, fi, url, nullptr, i - start < cache);
    }
    if (start + groupSize < count)
        folderItems << makeGroupItem(
            kind, folder, names, start + groupSize, labelWidth, flags, samples);
}

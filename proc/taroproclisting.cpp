/*
 * Answers the browsing actions by filling the request map, which is also the reply: the helpers
 * read media kind, sort order and limits from it, and the finished lists go in last. browseAction
 * sends a path to the root or to a folder; browseFolder then takes one of two ways, sub-folders
 * plus files, or the files of one group whose number travels inside the path itself. Both ways
 * take their file names from one sorted list kept in the session, so group numbers keep their
 * meaning between requests while that list still fits. Either registry may be null, which leaves
 * out bindings or metadata.
 */
#include "proc/taroproclisting.h"

#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "library/tarometaregistry.h"
#include "proc/tarofolderlisting.h"
#include "proc/tarolistsession.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"
#include "proc/taroprocpicturelinks.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

using namespace TaroProc;

// Preview pictures a client may ask per folder item: a tile shows a handful, and each one adds
// a stored picture to the reply.
const int kMaxSamples = 16;

// Clients above this version understand group items.
const int kGroupingClientVersion = 9;
// Folders with more files than this are shown in groups.
const int kGroupingThreshold = 199;
// A preloaded row whose time lies this far from the file's is stale.
const qint64 kPreloadedTolerance = 3000; // ms
const QChar kLabelMark(0x00BB);

// Clamped into [0, kMaxSamples]: 50 becomes 16, -3 becomes 0. A missing value also gives 0, and
// the callers then skip the picture search altogether.
int requestedSamples(const QVariantMap &map)
{
    return requestInt(map, kKeySamples, 0, 0, kMaxSamples);
}

// Metadata rows wanted for file items; 0 or less: none.
int requestedCache(const QVariantMap &map)
{
    return requestInt(map, kKeyCache, 0, 0, INT_MAX);
}

// Milliseconds since the epoch, the same unit in the items, the list signature and the check of
// preloaded rows, so the values can be compared directly.
qint64 modifiedMs(const QFileInfo &fi)
{
    return fi.lastModified().toMSecsSinceEpoch();
}

// Metadata rows read with the user's progress for these kinds.
bool readsProgress(const QString &kind)
{
    return kind.startsWith(kKindAll) || kind.startsWith(kKindVideo);
}

// Digits for the zero-padded group numbers: 250 files give log10 = 2.39 and so 3. The count must
// be above 0, as log10 of 0 is no finite number; the callers leave early on an empty list.
int labelWidthFor(int count)
{
    return int(std::ceil(std::log10(double(count))));
}

// Describes a group by its first file, using the property the list is sorted by, so the client
// sees where each group begins. Images get the bare number.
QString groupLabelText(
    const QString &kind, const QString &label, int sortFlags, const QFileInfo &fi)
{
    if (kind == kKindImage)
        return label;
    const QString lead = label + QLatin1Char(' ') + kLabelMark;
    const QLocale locale = QLocale::system();
    if (sortFlags & QDir::Size) {
        const qint64 size = fi.size();
        // Decimal units with integer division, so the remainder is dropped: 999 stays "999B", 1500
        // becomes "1KB" and 45300 becomes "45KB", as in "[201] » 45KB".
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

// The title goes in even when it is empty; the other fields appear only when they hold something,
// so a client must treat a missing key as unknown or zero.
QVariantMap extraFrom(const TaroMediaInfo &row, const QUrl &url)
{
    QVariantMap extra;
    extra.insert(kKeyTitle, row.title);
    if (!row.artist.isEmpty())
        extra.insert(kKeyArtist, row.artist);
    if (!row.album.isEmpty())
        extra.insert(kKeyAlbum, row.album);
    if (!row.image.isEmpty())
        extra.insert(kKeyImage, row.image);
    if (row.duration != 0) // NaN included
        extra.insert(kKeyDuration, row.duration);
    if (row.width != 0)
        extra.insert(kKeyWidth, row.width);
    if (row.height != 0)
        extra.insert(kKeyHeight, row.height);
    if (row.progress != 0) // NaN included
        extra.insert(kKeyProgress, row.progress);
    if (!url.isEmpty())
        extra.insert(kKeyUrl, url.toEncoded(QUrl::FullyEncoded));
    return extra;
}

// An empty list leaves its key out of the reply instead of sending an empty array.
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

// "home" ignores a path sent by the client, and a missing path means the root. True says only that
// the action was handled: a folder that does not resolve also returns true, with the error in the
// map. On false the map is unchanged.
bool TaroProcListing::browseAction(TaroListSession &session, const QUrl &url, const QString &action,
    QVariantMap &map, const QString &userName) const
{
    QString path;
    if (action == kActionHome)
        path = QStringLiteral("/");
    else if (action == kActionList || action == kActionBrowse)
        path = map.value(kKeyPath, QStringLiteral("/")).toString();
    else
        return false;

    const bool browse = action == kActionBrowse;
    if (path.isEmpty() || path == QLatin1String("/"))
        browseRoot(map, userName, browse);
    else
        browseFolder(session, url, map, userName, path, browse);
    return true;
}

void TaroProcListing::browseRoot(QVariantMap &map, const QString &userName, bool browse) const
{
    // An empty kind switches the type filter below off, so "all" and a missing kind both show
    // bindings of every type.
    QString kind = map.value(kKeyMedia).toString();
    if (kind == kKindAll)
        kind.clear();
    const int flags = listSortFlags(map.value(kKeySort).toString());
    const int samples = requestedSamples(map);

    QVariantList items;
    const QList<TaroFolderBinding> bindings
        = m_files ? m_files->bindings() : QList<TaroFolderBinding>();
    for (const TaroFolderBinding &binding : bindings) {
        const QString type = binding.type();
        if (!kind.isEmpty() && type != kind)
            continue;
        // Access and readability are tested before anything is counted, so no folder the user may
        // not open is scanned or shows up through its count or pictures.
        if (!binding.isAccessibleBy(userName))
            continue;
        const QFileInfo fi = binding.fileInfo();
        if (!fi.isReadable())
            continue;
        const TaroFolderPath root = binding.rootPath();
        // Counted with the filters of the binding's own type, not of the requested kind, which may
        // be empty here.
        const int count = countFolderEntries(root, mediaNameFilters(type));
        QVariantMap item;
        item.insert(kKeyName, binding.name());
        item.insert(kKeyPath, QString(QLatin1Char('/') + binding.name()));
        item.insert(kKeyType, type + kFolderTypeSuffix);
        item.insert(kKeyLastModified, modifiedMs(fi));
        item.insert(kKeySize, count);
        if (count > 0 && samples > 0) {
            const QVariantList pictures = folderSamples(root, samples);
            if (!pictures.isEmpty())
                item.insert(kKeySamples, pictures);
        }
        items << item;
    }
    if (items.isEmpty())
        return;
    std::sort(items.begin(), items.end(), compareListItems(flags));
    map.insert(browse ? kKeyItems : kKeyFolders, items);
}

void TaroProcListing::browseFolder(TaroListSession &session, const QUrl &url, QVariantMap &map,
    const QString &userName, const QString &path, bool browse) const
{
    // The counterpart of the path built in makeGroupItem: the tabs around the bracketed number
    // tell a group from a real sub-folder. "/photos/\t[201]\t" gives the folder "/photos" and
    // first = 200; a plain path leaves first at -1.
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
        map.insert(kKeyError, kErrFolder);
        return;
    }

    QVariantList fileItems;
    QVariantList ownFolderItems;
    // For "browse" this refers to the same list as fileItems, so sub-folders, groups and files
    // land in one list in the order they are appended. For "list" the two stay apart.
    QVariantList &folderItems = browse ? fileItems : ownFolderItems;
    if (first < 0) {
        // Must run before the files are added: it may sort the whole of folderItems, which in
        // browse mode would mix files or groups in among the sub-folders.
        listSubfolders(map, userName, folder, folderItems);
        listFolderFiles(session, map, userName, folder, url, folderItems, fileItems);
    } else {
        // Division turns the file number into a group index, so any number inside a group opens
        // that group: with groups of 100, [201] and [250] both give index 2.
        listGroupFiles(
            session, map, userName, folder, url, first / listGroupSize(), folderItems, fileItems);
    }

    if (browse) {
        storeList(map, kKeyItems, fileItems);
    } else {
        storeList(map, kKeyFolders, ownFolderItems);
        storeList(map, kKeyFiles, fileItems);
    }
}

// Keeps one list per session, so opening another folder, kind or sort order replaces it. The name
// filters are not part of the signature: they must follow from the kind alone, as they do in both
// callers, or a list made with other filters would be returned.
QStringList TaroProcListing::cachedFolderFiles(TaroListSession &session,
    const TaroFolderPath &folder, const QString &kind, const QStringList &nameFilters,
    int sortFlags) const
{
    // Held over the test, the directory read and both stores, because signature and names are two
    // properties that must change together; another thread of the same session could otherwise
    // pair a new signature with old names.
    QMutexLocker lock(session.mutex(kMutexList));
    const QFileInfo fi = folder.fileInfo();
    // The folder's modification time is included because adding, removing or renaming a file
    // normally changes it, which makes the stored list stop matching.
    const QString signature = QStringLiteral("%1|%2|%3|%4")
                                  .arg(kind, QString::number(sortFlags), fi.absoluteFilePath(),
                                      QString::number(modifiedMs(fi)));
    if (session.property(kPropertyListSignature).toString() == signature)
        return session.property(kPropertyListFiles).toStringList();
    const QStringList names = folder.fileNames(nameFilters, sortFlags);
    session.setProperty(kPropertyListSignature, signature);
    session.setProperty(kPropertyListFiles, names);
    return names;
}

void TaroProcListing::listSubfolders(const QVariantMap &request, const QString &userName,
    const TaroFolderPath &folder, QVariantList &folderItems) const
{
    const QString kind = request.value(kKeyMedia).toString();
    const int flags = listSortFlags(request.value(kKeySort).toString());
    const int samples = requestedSamples(request);
    // Any negative value counts no sub-folder, as the smallest does.
    const int cacheFolders = requestInt(request, kKeyCacheFolders, 0, -1, INT_MAX);
    const QStringList filters = mediaNameFilters(kind);

    const QList<TaroFolderPath> subfolders = folder.childFolders(flags);
    for (const TaroFolderPath &sub : subfolders) {
        const QFileInfo fi = sub.fileInfo();
        // 0 counts every sub-folder, 5 only the first five, and -1 none, since no list size is
        // below it. Counting scans a directory, so this limit bounds the work; an uncounted item
        // carries neither size nor pictures.
        const bool counted = cacheFolders == 0 || folderItems.size() < cacheFolders;
        const int count = counted ? countFolderEntries(sub, filters) : 0;
        QVariantMap item;
        item.insert(kKeyName, fi.fileName());
        item.insert(kKeyPath, sub.virtualPath());
        item.insert(kKeyType, kind + kFolderTypeSuffix);
        item.insert(kKeyLastModified, modifiedMs(fi));
        if (counted)
            item.insert(kKeySize, count);
        if (counted && count > 0 && samples > 0) {
            const QVariantList pictures = folderSamples(sub, samples);
            if (!pictures.isEmpty())
                item.insert(kKeySamples, pictures);
        }
        folderItems << item;
    }
    // The size of an item is its entry count, known only now, so the order childFolders gave
    // cannot serve for sorting by size.
    if (flags & QDir::Size)
        std::sort(folderItems.begin(), folderItems.end(), compareListItems(flags));
}

// A non-null rows pointer, even to an empty table, rules out a query: a file without a fitting row
// simply goes without "extra". Only a null pointer makes this ask the registry for the single
// file.
QVariantMap TaroProcListing::makeItem(const QString &type, const QString &userName,
    const QString &path, const QFileInfo &fi, const QUrl &url, const PreloadedRows *rows,
    bool withInfo) const
{
    QVariantMap item;
    item.insert(kKeyName, fi.fileName());
    item.insert(kKeyPath, path);
    item.insert(kKeyType, type);
    item.insert(kKeyLastModified, modifiedMs(fi));
    item.insert(kKeySize, fi.size());
    if (!withInfo)
        return item;

    TaroMediaInfo row;
    bool found = false;
    if (rows) {
        const auto it = rows->constFind(path);
        // The row must describe the file as it is now: the same size, and a time less than 3000 ms
        // away in either direction, so 2999 is accepted and 3000 is not.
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
        item.insert(kKeyExtra, extraFrom(row, url));
    return item;
}

QVariantList TaroProcListing::folderSamples(const TaroFolderPath &folder, int count) const
{
    QVariantList out;
    collectSamples(0, m_metadata, folder, count, out);
    return out;
}

// Appends to out and hands back the rest of the quota, so that successive sub-folders share one
// limit. Nothing happens when the quota is used up or there is no metadata.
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
        // Neighbouring rows of one album give a single picture, while rows without an album each
        // count. Only the previous album is remembered: A, A, B, A gives three pictures.
        if (row.album.isEmpty() || row.album != lastAlbum) {
            out << row.image;
            lastAlbum = row.album;
            if (--remaining == 0)
                return 0;
        }
    }

    // Only the starting folder descends; the calls below pass depth 1, which keeps the walk to one
    // level.
    if (depth == 0) {
        // Sub-folders visited at most: a few without pictures may be passed over.
        const qint64 limit = 2 * qint64(remaining);
        // The limit is fixed before the loop while remaining shrinks within it: with 3 pictures
        // still wanted, at most 6 sub-folders are visited, and fewer once the quota is filled.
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

// Adds either group items to folderItems or file items to fileItems, never both.
void TaroProcListing::listFolderFiles(TaroListSession &session, const QVariantMap &request,
    const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl,
    QVariantList &folderItems, QVariantList &fileItems) const
{
    const QString kind = request.value(kKeyMedia).toString();
    const int flags = listSortFlags(request.value(kKeySort).toString());
    const int samples = requestedSamples(request);
    const QStringList names
        = cachedFolderFiles(session, folder, kind, mediaNameFilters(kind), flags);
    if (names.isEmpty())
        return;

    // A session without a stored client version reads 0 and gets the plain list whatever its
    // length. A version 10 client gets groups from 200 files on.
    if (session.property(kPropertyClientVersion, 0).toInt() > kGroupingClientVersion
        && names.size() > kGroupingThreshold) {
        listGroups(kind, folder, flags, names, folderItems, samples);
        return;
    }

    const int cache = requestedCache(request);
    PreloadedRows rows;
    TaroProcPictureLinks pictures;
    // One query for the folder replaces one per file. The limit takes rows in the order the cursor
    // delivers them, not in the order of the listing, so with a small limit the files that get
    // "extra" need not be the first ones shown.
    if (cache >= 1) {
        if (m_metadata) {
            TaroMetaCursor cursor = readsProgress(kind)
                ? m_metadata->infoListForUser(userName, folder.virtualPath())
                : m_metadata->infoList(folder.virtualPath());
            TaroMediaInfo row;
            while (rows.size() < cache && cursor.nextInfo(row))
                rows.insert(row.path, row);
        }
        if (kind == kKindImage)
            pictures = session.pictureLinks();
    }

    for (const QString &name : names) {
        const QFileInfo fi = folder.childFileInfo(name);
        const QString path = folder.virtualPath() + QLatin1Char('/') + fi.fileName();
        // Links stay null unless images were asked for with metadata; the empty URL then keeps the
        // "url" key out of "extra".
        const QUrl url = pictures.isNull() ? QUrl() : pictures.mediaUrl(requestUrl, path);
        fileItems << makeItem(kind, userName, path, fi, url, &rows, cache >= 1);
    }
}

void TaroProcListing::listGroups(const QString &kind, const TaroFolderPath &folder, int sortFlags,
    const QStringList &names, QVariantList &folderItems, int samples) const
{
    // Taken from the full count, so all labels of a folder are padded alike, such as [001] and
    // [201] for 250 files.
    const int labelWidth = labelWidthFor(names.size());
    for (int start = 0; start < names.size(); start += listGroupSize())
        folderItems << makeGroupItem(kind, folder, names, start, labelWidth, sortFlags, samples);
}

// start is a zero-based index and must lie within names. The folder suffix on the type and the
// special path let the client open a group like a folder. With groups of 100 and 250 names, start
// 200 gives the label [201] and the size 50.
QVariantMap TaroProcListing::makeGroupItem(const QString &kind, const TaroFolderPath &folder,
    const QStringList &names, int start, int labelWidth, int sortFlags, int samples) const
{
    const int count = names.size();
    const QFileInfo fi = folder.childFileInfo(names.at(start));
    const QString label = QStringLiteral("[%1]").arg(start + 1, labelWidth, 10, QLatin1Char('0'));

    QVariantMap item;
    item.insert(kKeyName, groupLabelText(kind, label, sortFlags, fi));
    item.insert(kKeyPath, QStringLiteral("%1/\t%2\t").arg(folder.virtualPath(), label));
    item.insert(kKeyType, kind + kFolderTypeSuffix);
    item.insert(kKeyLastModified, modifiedMs(fi));
    item.insert(kKeySize, qMin(listGroupSize(), count - start));

    if (samples > 0 && m_metadata) {
        QVariantList pictures;
        // Looks at the first files of the group only, as many as pictures were asked for; one
        // without metadata is not made up for by a later file.
        for (int i = start; i - start < samples && i < count; ++i) {
            const QFileInfo sample = folder.childFileInfo(names.at(i));
            const QString path = folder.virtualPath() + QLatin1Char('/') + sample.fileName();
            TaroMediaInfo row;
            if (m_metadata->info(path, sample, row))
                pictures << row.image;
        }
        if (!pictures.isEmpty())
            item.insert(kKeySamples, pictures);
    }
    return item;
}

// Neither client version nor file count is checked here, so a group path works for any client. The
// neighbour items are appended before and after the files, which in browse mode places them at
// both ends of the single list.
void TaroProcListing::listGroupFiles(TaroListSession &session, const QVariantMap &request,
    const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl, int group,
    QVariantList &folderItems, QVariantList &fileItems) const
{
    const QString kind = request.value(kKeyMedia).toString();
    const int flags = listSortFlags(request.value(kKeySort).toString());
    const int cache = requestedCache(request);
    const int samples = requestedSamples(request);
    const QStringList names
        = cachedFolderFiles(session, folder, kind, mediaNameFilters(kind), flags);
    if (names.isEmpty())
        return;

    TaroProcPictureLinks pictures;
    if (cache >= 1 && kind == kKindImage)
        pictures = session.pictureLinks();

    const int count = names.size();
    const int groupSize = listGroupSize();
    const int labelWidth = labelWidthFor(count);
    // Multiplied in 64 bits and then clamped, so a group index far past the end cannot overflow;
    // it gives start = end = count and no files.
    const int start = int(qBound(qint64(0), qint64(group) * groupSize, qint64(count)));
    const int end = qMin(start + groupSize, count);

    if (start >= groupSize)
        folderItems << makeGroupItem(
            kind, folder, names, start - groupSize, labelWidth, flags, samples);
    for (int i = start; i < end; ++i) {
        const QFileInfo fi = folder.childFileInfo(names.at(i));
        const QString path = folder.virtualPath() + QLatin1Char('/') + fi.fileName();
        const QUrl url = pictures.isNull() ? QUrl() : pictures.mediaUrl(requestUrl, path);
        // Here the limit counts files in listing order from the start of the group, and each of
        // them is queried singly because no rows are passed.
        fileItems << makeItem(kind, userName, path, fi, url, nullptr, i - start < cache);
    }
    if (start + groupSize < count)
        folderItems << makeGroupItem(
            kind, folder, names, start + groupSize, labelWidth, flags, samples);
}

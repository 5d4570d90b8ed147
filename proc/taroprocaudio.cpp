/*
 * Answers "play" and "prepare" for one music track. The request's position either stands for the
 * track itself or picks one from a folder listing that the session keeps between requests. The
 * chosen file is opened as media input, then its facts, cover preview and stream URL go into the
 * request map, which doubles as the reply; a failing play() leaves an error key there instead.
 * Because the listing and its scope outlive a request, what "next" means depends on what earlier
 * requests of that session set up.
 */
#include "proc/taroprocaudio.h"

#include "av/taroavinput.h"
#include "av/taroavlanguages.h"
#include "av/taromediafilters.h"
#include "core/tarologger.h"
#include "handlers/tarohttpaudiohandler.h"
#include "library/taroaudiotags.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"
#include "library/taroplayliststep.h"
#include "library/tarouser.h"
#include "net/taronetsession.h"
#include "proc/taroencodeimage.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocnumbers.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprocaudioplaylist.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QSize>

#include <climits>
#include <memory>

using namespace TaroProc;

namespace {

const QByteArray kTag("proc-audio");

// Client numbers are clamped before any arithmetic: a cover larger than any screen, a bit
// rate far above any MP3's.
const int kMaxImageSide = 65536;
// One billion still fits a 32-bit int, whose limit is 2147483647.
const int kMaxBandwidth = 1000 * 1000 * 1000;




// Positions.
const QString kPositionOne = QStringLiteral("one");
const QString kPositionList = QStringLiteral("list");
const QString kPositionLib = QStringLiteral("lib");
const QString kPositionFirst = QStringLiteral("first");
const QString kPositionLast = QStringLiteral("last");
const QString kPositionNext = QStringLiteral("next");
const QString kPositionPrev = QStringLiteral("prev");

// Scopes and orders.
const QString kScopeFolder = QStringLiteral("folder");
const QString kScopeTree = QStringLiteral("tree");
const QString kScopeAll = QStringLiteral("all");
const QString kOrderName = QStringLiteral("name");
const QString kOrderShuffle = QStringLiteral("shuffle");

const QString kRootPath = QStringLiteral("/");
const QString kAudioType = QStringLiteral("audio");
const QString kAnonymous = QStringLiteral("anonymous");
const QString kPreviewKind = QStringLiteral("preview");
const QByteArray kAudioMutex("audio");

// These three are answered under keys of their own, so makeTrackReply() keeps them out of the
// general metadata map.
const QString kMetaTitle = QStringLiteral("title");
const QString kMetaArtist = QStringLiteral("artist");
const QString kMetaAlbum = QStringLiteral("album");

// The bit rate clients get when they name none.
const int kDefaultBandwidth = 320000;

// Cuts at the last slash: "/music/rock/a.mp3" gives "/music/rock", and "/music" gives an empty
// string.
QString folderOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// Words other than the four moves, "list" and unknown text among them, mean staying at the given
// path.
int stepOf(const QString &position)
{
    if (position == kPositionPrev)
        return TaroPlayListPrevious;
    if (position == kPositionNext)
        return TaroPlayListNext;
    if (position == kPositionFirst)
        return TaroPlayListFirst;
    if (position == kPositionLast)
        return TaroPlayListLast;
    return TaroPlayListStay;
}

// True for a readable folder as well, which is why the step loop in play() tests isDir()
// separately.
bool isReadable(const QFileInfo &file)
{
    return file.exists() && file.isReadable();
}

} // namespace

TaroProcAudio::TaroProcAudio(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcAudio::~TaroProcAudio() = default;

bool TaroProcAudio::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    if (action == QLatin1String(kActionPlay) || action == QLatin1String(kActionPrepare))
        return play(url, map);
    // Succeeds without looking up the session; the kept list stays as it is.
    if (action == QLatin1String(kActionStop))
        return true;
    // No error key is set here, so runCommand() adds the one for an unknown action.
    return false;
}

bool TaroProcAudio::play(const QUrl &url, QVariantMap &map)
{
    // On failure checkSession() has already put the error into the map.
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    // Held until the reply is complete, because the list is shared by the session's requests and
    // is changed below. The session pointer is declared before the locker, so it is released after
    // the mutex is unlocked.
    QMutexLocker locker(session->mutex(kAudioMutex));

    const QString path = map.value(kKeyPath).toString();
    QString scope = map.value(kKeyScope).toString();
    // The default applies only when the key is absent. An empty position is not "one": it goes to
    // the list and ends up as a stay.
    QString position = map.value(kKeyPosition, kPositionOne).toString();
    QString order = map.value(kKeyOrder).toString();

    // "lib" is shorthand for a fresh list with scope "all", and overrides any scope the client
    // sent.
    if (position == kPositionLib) {
        scope = kScopeAll;
        position = kPositionList;
    }
    // A deep move such as "next" may leave out the scope and then continues in the last one used.
    // After a "list" with scope "all", falling back to "tree" instead could change the root folder
    // and so restart the list in the middle of playing.
    if (scope.isEmpty()) {
        if (!map.value(kKeyDeep).toBool())
            scope = kScopeFolder;
        else if (position == kPositionList)
            scope = kScopeTree;
        else
            scope = session->property(kListScopeProperty, kScopeTree).toString();
    }
    // Stored before the request is known to succeed, and for the position "one" too.
    session->setProperty(kListScopeProperty, scope);
    if (order.isEmpty())
        order = map.value(kKeyShuffle).toBool() ? kOrderShuffle : kOrderName;

    const QString userName = session->user().name();
    if (!m_files) {
        map.insert(kKeyError, QLatin1String(kErrPath));
        return false;
    }

    TaroPlayListItem item;
    std::unique_ptr<TaroAvInput> input;
    // A single track neither reads nor alters the session's list, and counts as item 0 of 1.
    if (position == kPositionOne) {
        item.index = 0;
        item.count = 1;
        item.path = path;
    } else {
        TaroFileListing *list = playList(session, path, scope, position, order);
        if (!list) {
            // The list's root folder does not resolve for this user.
            map.insert(kKeyError, QLatin1String(kErrPath));
            return false;
        }
        bool isIndex = false;
        // The flag tells a real "0" from a word, which toInt() also turns into 0. A numbered item
        // that will not open is reported as an error below, not skipped as in a move.
        const int index = position.toInt(&isIndex);
        if (isIndex) {
            if (!list->itemAt(index, item)) {
                map.insert(kKeyError, QLatin1String(kErrListIndex));
                return false;
            }
        } else {
            const int step = stepOf(position);
            const bool isFolder = m_files->resolveFile(userName, path).isDir();
            // Every turn repeats the same step from the same path, so only the removal at the end
            // makes progress. If "next" from a.mp3 lands on a broken b.mp3, b.mp3 is dropped and
            // the repeated step can reach c.mp3. The loop ends with an opened input or when no
            // step is possible.
            for (;;) {
                if (!list->step(step, path, isFolder, item)) {
                    // A list that still has items was left at its edge; an empty one had nothing
                    // to play, perhaps because the loop removed it all.
                    map.insert(kKeyError,
                        QLatin1String(list->count() > 0 ? kErrListIndex : kErrListEmpty));
                    return false;
                }
                const QFileInfo file = m_files->resolveFile(userName, item.path);
                input.reset();
                if (isReadable(file) && !file.isDir()) {
                    input.reset(new TaroAvInput(QUrl::fromLocalFile(file.absoluteFilePath())));
                    if (input->open())
                        break;
                }
                input.reset();
                // Unplayable: dropped so that the move goes on past it.
                list->removeItem(item.path);
            }
        }
    }

    // Still null only for "one" and for numbered positions; a move has already opened its file. A
    // path that can't be read and a file that is no usable media get different errors.
    if (!input) {
        const QFileInfo file = m_files->resolveFile(userName, item.path);
        if (!isReadable(file)) {
            map.insert(kKeyError, QLatin1String(kErrPath));
            return false;
        }
        input.reset(new TaroAvInput(QUrl::fromLocalFile(file.absoluteFilePath())));
        if (!input->open()) {
            map.insert(kKeyError, QLatin1String(kErrMedia));
            return false;
        }
    }

    makeTrackReply(session, url, map, item.path, item.index, item.count, *input);
    taroLog(kTag, TaroLogInfo,
        QStringLiteral("user '%1' play audio '%2'")
            .arg(userName.isEmpty() ? kAnonymous : userName, item.path));
    return true;
}

// Derives the root folder from path and scope, then hands back the kept list if it already covers
// that root, or restarts it. The caller must hold the session's "audio" mutex, since finding,
// creating and restarting the list are separate steps.
TaroFileListing *TaroProcAudio::playList(const QSharedPointer<TaroNetSession> &session,
    const QString &path, const QString &scope, const QString &position, const QString &order)
{
    if (position == kPositionOne || !m_files)
        return nullptr;
    const QString userName = session->user().name();
    QString rootPath = path;
    TaroFolderPath root;
    // "/" has no folder of its own to resolve; its list is made from the bindings further down.
    if (path != kRootPath) {
        const QFileInfo file = m_files->resolveFile(userName, path);
        if (scope == kScopeAll) {
            // Searching from 1 skips the leading slash: in "/music/rock/a.mp3" the next slash is
            // at 6, so the root becomes "/music". A path with no second slash is already top level
            // and stays whole.
            const int end = path.indexOf(QLatin1Char('/'), 1);
            if (end >= 0)
                rootPath = path.left(end);
        } else if (isReadable(file)) {
            rootPath = folderOf(path);
        }
        root = m_files->resolveFolder(userName, rootPath);
        if (root.isNull())
            return nullptr;
    }

    QSharedPointer<TaroProcAudioPlayList> list
        = session->data(kListData).dynamicCast<TaroProcAudioPlayList>();
    // The cast also gives null when the session holds no data under this key. Storing the new list
    // in the session is what keeps the returned raw pointer valid once the local shared pointer is
    // gone.
    if (!list) {
        list.reset(new TaroProcAudioPlayList);
        session->setData(kListData, list);
    }

    const QStringList filters = audioFileFilters();
    const int sortFlags = listSortFlags(order);
    const bool recursive = scope != kScopeFolder;
    const bool shuffle = order == kOrderShuffle;

    // "list" always restarts; other positions reuse the list if root and depth match. "tree" and
    // "all" are both recursive, so they share a list when their roots agree. The sort flags don't
    // matter while shuffling.
    if (position != kPositionList && list->path() == rootPath && list->isRecursive() == recursive
        && (shuffle || list->sortFlags() == sortFlags)) {
        // Lets a reused list turn shuffling on or off without being generated again.
        list->setShuffled(shuffle);
        return list.data();
    }

    taroLog(kTag, TaroLogVerbose,
        QStringLiteral("audio list is re-generated for '%1' (%2 - %3)")
            .arg(rootPath, scope, order));
    if (path != kRootPath) {
        // The track's own folder is passed beside the root: for "/music/rock/a.mp3" with scope
        // "all", the root is "/music" and this is "/music/rock".
        const TaroFolderPath first = m_files->resolveFolder(userName, folderOf(path));
        list->listFolder(root, first, filters, sortFlags, recursive, shuffle);
    } else {
        // Only audio folders this user may enter get into the list; other accounts' folders are
        // left out here.
        QList<TaroFolderBinding> bindings;
        for (const TaroFolderBinding &binding : m_files->bindings()) {
            if (binding.isAccessibleBy(userName) && binding.type() == kAudioType)
                bindings << binding;
        }
        list->listBindings(bindings, filters, sortFlags, recursive, shuffle);
    }
    // The session holds the list for as long as it lives.
    return list.data();
}

// Expects an opened input and a registry, both of which play() has ensured. The request's numbers
// are read first, as the same map then takes the reply.
void TaroProcAudio::makeTrackReply(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
    QVariantMap &map, const QString &trackPath, int index, int count, TaroAvInput &input)
{
    const int imageWidth = requestInt(map, kKeyImageWidth, 0, INT_MIN, kMaxImageSide);
    const int imageHeight = requestInt(map, kKeyImageHeight, 0, INT_MIN, kMaxImageSide);
    // A request that names no bit rate sets the session back to 320000, even if an earlier one
    // chose 128000.
    const int bandwidth = requestInt(map, kKeyBandwidth, kDefaultBandwidth, 0, kMaxBandwidth);
    session->setProperty(kAudioBandwidthProperty, bandwidth);
    const QUrl stream = streamUrl(session, url, trackPath);

    QString title = input.metadata(kMetaTitle);
    QString artist = input.metadata(kMetaArtist);
    QString album = input.metadata(kMetaAlbum);
    QVariantMap metadata;
    for (const QString &key : input.metadataKeys()) {
        if (key != kMetaTitle && key != kMetaArtist && key != kMetaAlbum)
            metadata.insert(key, input.metadata(key));
    }

    // Resolved with the session's user: the track was chosen for that user.
    const QFileInfo file = m_files->resolveFile(session->user().name(), trackPath);
    TaroAudioTags tags(file.absoluteFilePath(), systemCodePage());
    const QImage cover = tags.coverImage();
    // The three are replaced together: if the file's tags have a title but no artist, the artist
    // found by the media input is dropped as well.
    if (tags.found) {
        title = tags.title;
        artist = tags.artist;
        album = tags.album;
    }

    map.insert(kKeyPath, trackPath);
    // Full encoding leaves only ASCII, so the Latin-1 conversion loses nothing.
    map.insert(kKeyUrl, QString::fromLatin1(stream.toEncoded(QUrl::FullyEncoded)));
    // baseName() stops at the first dot, so an untitled "Song.live.mp3" is shown as "Song".
    map.insert(kKeyTitle, title.isEmpty() ? file.baseName() : title);
    map.insert(kKeySize, file.size());
    map.insert(kKeyDuration, input.measureDuration());
    map.insert(kKeyBps, input.bitRate());
    map.insert(kKeyAudioIndex, index);
    map.insert(kKeyAudioCount, count);
    if (!artist.isEmpty())
        map.insert(kKeyArtist, artist);
    if (!album.isEmpty())
        map.insert(kKeyAlbum, album);
    if (!metadata.isEmpty())
        map.insert(kKeyMetadata, metadata);

    if (!cover.isNull()) {
        // The screen size was stored at login. Without a cover, or when no preview results, the
        // image key is not set and the track is still answered.
        const QSize screen = session->property(kScreenSizeProperty).toSize();
        const QByteArray preview
            = encodeImage(cover, screen, kPreviewKind, imageWidth, imageHeight);
        if (!preview.isEmpty())
            map.insert(kKeyImage, QString::fromLatin1(preview));
    }
}

// Scheme, host and port come from the request's own URL, so the client reaches the stream the way
// it reached this command. A URL without a port gives -1, which setPort() takes as none. If no
// handler can be had, the plain track path is used.
QUrl TaroProcAudio::streamUrl(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &trackPath)
{
    const QSharedPointer<TaroHttpAudioHandler> handler
        = TaroHttpAudioHandler::create(session, m_files);
    QUrl stream;
    stream.setScheme(url.scheme());
    stream.setHost(url.host());
    stream.setPort(url.port());
    stream.setPath(handler ? handler->audioUriPath(trackPath, QStringList(), 0) : trackPath);
    return stream;
}

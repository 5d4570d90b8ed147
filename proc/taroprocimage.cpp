/*
 * Turns share paths into picture items: a single one written into the request map itself, or a
 * list with one per requested path. Both ways take the client session, hold its mutex and store
 * the screen scale before makeItem() runs. That method resolves the path to one picture file, then
 * fills the item from the metadata registry or, failing that, decodes the file, cuts a thumbnail
 * and stores the result for later requests. The full picture isn't part of the reply, only a URL
 * for it.
 */
#include "proc/taroprocimage.h"

#include "handlers/tarohttpimagehandler.h"
#include "handlers/taroimageloader.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderpath.h"
#include "library/taromediainfo.h"
#include "library/tarometaregistry.h"
#include "library/tarouser.h"
#include "net/taronetsession.h"
#include "proc/taroencodeimage.h"
#include "proc/taroprockeys.h"
#include "proc/tarofolderlisting.h"
#include "proc/tarolistnetsession.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSize>

#include <algorithm>
#include <climits>
#include <cmath>

using namespace TaroProc;

namespace {




const QByteArray kImageMutex("image");
const QString kImageKind = QStringLiteral("image");
const QString kThumbnailKind = QStringLiteral("thumbnail");

// The picture handler's own default.
const double kDefaultScale = 2.0;
// Thumbnail side decoded for when the client named no screen.
const int kDefaultWanted = 160;

// A virtual group of a large folder: the folder, then a TAB-framed "[n]".
const QRegularExpression &groupPattern()
{
    // For a folder "/Pics" and group 3 the captures are "/Pics" and "3". The TABs keep an ordinary
    // folder named "[3]" from matching.
    static const QRegularExpression pattern(QStringLiteral("^(/.+)/\\t\\[(\\d+)\\]\\t$"));
    return pattern;
}

bool isReadable(const QFileInfo &file)
{
    return file.exists() && file.isReadable();
}

} // namespace

TaroProcImage::TaroProcImage(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcImage::~TaroProcImage() = default;

double TaroProcImage::screenScale(const QVariant &value)
{
    if (!value.isValid())
        return kDefaultScale;
    bool ok = false;
    const double scale = value.toDouble(&ok);
    if (!ok || !std::isfinite(scale) || scale <= 0)
        return kDefaultScale;
    return scale;
}

bool TaroProcImage::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    if (action == QLatin1String(kActionPlay) || action == QLatin1String(kActionPrepare))
        return play(url, map);
    if (action == QLatin1String(kActionPrepareItems))
        return prepareItems(url, map);
    return false;
}

bool TaroProcImage::play(const QUrl &url, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    // Held until the item is done, decoding included, so image actions of one session run one
    // after another. The locker is declared after the session pointer and so unlocks before that
    // reference is dropped.
    QMutexLocker locker(session->mutex(kImageMutex));
    const QString path = map.value(kKeyPath).toString();
    const QString sort = map.value(kKeySort).toString();
    session->setProperty(kImageMaxScreenScaleProperty, screenScale(map.value(kKeyMaxScreenScale)));
    return makeItem(session, url, path, sort, map);
}

bool TaroProcImage::prepareItems(const QUrl &url, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    QMutexLocker locker(session->mutex(kImageMutex));
    const QString sort = map.value(kKeySort).toString();
    session->setProperty(kImageMaxScreenScaleProperty, screenScale(map.value(kKeyMaxScreenScale)));
    const bool includeErrors = map.value(kKeyIncludeErrors).toBool();

    QVariantList items;
    // Each path gets a fresh map, so an "error" stays with its own item. Failed items are dropped
    // unless the client asked for them, and the command succeeds even when no item is left.
    for (const QVariant &entry : map.value(kKeyPathList).toList()) {
        const QString path = entry.toString();
        QVariantMap item;
        item.insert(kKeyPath, path);
        if (makeItem(session, url, path, sort, item) || includeErrors)
            items << item;
    }
    map.insert(kKeyItems, items);
    return true;
}

bool TaroProcImage::makeItem(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
    const QString &path, const QString &sort, QVariantMap &item)
{
    if (!m_files) {
        item.insert(kKeyError, QLatin1String(kErrPath));
        return false;
    }
    const QString userName = session->user().name();
    QFileInfo file = m_files->resolveFile(userName, path);
    // From here on itemPath names the picture that stands for the item: it is the key of the
    // metadata row and the path in the URL, while `path` stays what the client asked for. It must
    // change whenever `file` does.
    QString itemPath = path;
    QString title;
    qint64 size = 0;
    // A folder or group keeps its own title and size; only the picture comes from its file.
    bool ownTitle = false;

    if (!isReadable(file)) {
        QString folderPath = path;
        // An index of -1 means the folder itself. A group's number is the 1-based position of its
        // first picture, so "[201]" starts at index 200.
        int index = -1;
        QString number;
        const QRegularExpressionMatch group = groupPattern().match(path);
        if (group.hasMatch()) {
            folderPath = group.captured(1);
            number = group.captured(2);
            bool ok = false;
            index = number.toInt(&ok) - 1;
            // A failed toInt() returns 0, which would leave the index at -1 and pass for the
            // folder itself.
            if (!ok)
                index = INT_MAX; // a number this large is past any folder's end
        }
        const TaroFolderPath folder = m_files->resolveFolder(userName, folderPath);
        if (folder.isNull()) {
            item.insert(kKeyError, QLatin1String(kErrPath));
            return false;
        }
        // Group numbers are positions in this sorted list, so the same `sort` must be used as when
        // the groups were listed, or a group shows other pictures.
        const QStringList names
            = folder.fileNames(mediaNameFilters(kImageKind), listSortFlags(sort));
        const int count = names.size();
        // An empty folder or a group past the end is no error: the item has a title and size 0,
        // but no thumbnail or URL.
        if (count == 0 || index >= count) {
            item.insert(kKeyTitle, fileNameOf(folder.virtualPath()));
            item.insert(kKeySize, 0);
            return true;
        }
        if (index < 0) {
            index = 0;
            title = fileNameOf(folder.virtualPath());
            size = count;
        } else {
            title = QStringLiteral("[%1]").arg(number);
            // The last group may be short: with 450 pictures and a group size of 200, "[401]" has
            // index 400 and reports 50.
            size = std::min(listGroupSize(), count - index);
        }
        file = folder.childFileInfo(names.at(index));
        itemPath = folderPath + QLatin1Char('/') + file.fileName();
        ownTitle = true;
    } else if (!file.isDir()) {
        // Only the last suffix goes: "trip.2.jpg" is titled "trip.2".
        title = file.completeBaseName();
        size = file.size();
    } else {
        title = file.fileName();
        ownTitle = true;
        // Entries are only taken through the folder pair, which refuses links out of the share.
        const TaroFolderPath folder = m_files->resolveFolder(userName, path);
        // AllDirs lists subfolders whatever the name filters say, so they count towards the size.
        // Nothing is sorted: `sort` has no effect here, and the folder's picture is whichever file
        // the system lists first.
        const QStringList entries
            = QDir(file.absoluteFilePath())
                  .entryList(mediaNameFilters(kImageKind),
                      QDir::Files | QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot,
                      QDir::Unsorted);
        QFileInfo first;
        int count = 0;
        for (const QString &name : entries) {
            const QFileInfo entry = folder.childFileInfo(name);
            if (entry.filePath().isEmpty())
                continue;
            ++count;
            if (first.filePath().isEmpty() && entry.isFile()) {
                first = entry;
                itemPath = path + QLatin1Char('/') + name;
            }
        }
        size = count;
        // Without a picture directly inside, `file` remains the directory; the isFile() tests
        // below then skip both the row and the decoding, and the item ends with the media error.
        if (!first.filePath().isEmpty())
            file = first;
    }

    const QUrl pictureUrl = imageUrl(session, url, itemPath);
    const QString encodedUrl = QString::fromLatin1(pictureUrl.toEncoded(QUrl::FullyEncoded));

    TaroMediaInfo row;
    if (m_metadata && file.isFile() && m_metadata->info(itemPath, file, row)) {
        // The row describes the picture file, so a folder or group keeps its own name and count
        // over the row's title and size.
        item.insert(kKeyTitle, ownTitle ? title : row.title);
        item.insert(kKeySize, ownTitle ? size : row.size);
        item.insert(kKeyWidth, row.width);
        item.insert(kKeyHeight, row.height);
        item.insert(kKeyThumbnail, QString::fromLatin1(row.image));
        item.insert(kKeyUrl, encodedUrl);
        return true;
    }

    const QSize screen = session->property(kScreenSizeProperty).toSize();
    // A third of the shorter screen side: 1920 x 1080 gives 360. An unset property yields a QSize
    // of -1 x -1, which divides to 0 and takes the default.
    int wanted = std::min(screen.width() / 3, screen.height() / 3);
    if (wanted <= 0)
        wanted = kDefaultWanted;
    QImage picture;
    QSize pictureSize;
    if (file.isFile()) {
        TaroImageLoader loader(file.absoluteFilePath());
        // The thumbnail is cut from a square of at most the automatic side: an ordinary
        // picture need not be decoded larger than that covers.
        const int cover = std::max(wanted, kAutomaticImageMaxSide);
        picture = loader.image(wanted, wanted, QSize(cover, cover));
        // The item reports the full picture's size, not that of the reduced decode, except for a
        // raw file, where the decoded size is used. Both are read before clear().
        pictureSize = loader.isRaw() ? picture.size() : QSize(loader.width(), loader.height());
        loader.clear();
    }
    if (picture.isNull()) {
        item.insert(kKeyError, QLatin1String(kErrMedia));
        return false;
    }

    const QByteArray thumbnail = encodeImage(picture, screen, kThumbnailKind, 0, 0);
    if (!thumbnail.isEmpty())
        item.insert(kKeyThumbnail, QString::fromLatin1(thumbnail));
    item.insert(kKeyTitle, title);
    item.insert(kKeySize, size);
    item.insert(kKeyWidth, pictureSize.width());
    item.insert(kKeyHeight, pictureSize.height());
    item.insert(kKeyUrl, encodedUrl);

    // A picture that couldn't be encoded still makes a valid item without a thumbnail, but it
    // isn't stored, so the next request tries again.
    if (!thumbnail.isEmpty() && m_metadata) {
        TaroMediaInfo stored;
        stored.path = itemPath;
        // The row gets the file's own title and size even when a folder or group was asked for,
        // because a request for the picture itself reads the same row.
        stored.title = file.completeBaseName();
        stored.image = thumbnail;
        stored.width = pictureSize.width();
        stored.height = pictureSize.height();
        stored.size = file.size();
        stored.modified = file.lastModified().toMSecsSinceEpoch();
        m_metadata->putInfo(stored); // a cache: a failed write only costs a decode later
    }
    return true;
}

QUrl TaroProcImage::imageUrl(
    const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &path)
{
    // One picture address per session, shared with the browsing commands' picture URLs.
    TaroListNetSession listSession(session, m_files);
    const TaroProcPictureLinks links = listSession.pictureLinks();
    // A null result doesn't fail the item: its "url" is then an empty string.
    if (links.isNull())
        return QUrl();
    return links.mediaUrl(url, path);
}

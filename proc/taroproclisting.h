#ifndef TAROPROCLISTING_H
#define TAROPROCLISTING_H

#include "library/taromediainfo.h"

#include <QFileInfo>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

class TaroFileRegistry;
class TaroFolderPath;
class TaroListSession;
class TaroMetaRegistry;

// Browsing of the shared folders for "/proc/list": the bindings at the root, folders with
// their sub-folders and media files, items with cached media information, and the virtual
// groups of large folders. Keeps no state of its own, so one object serves every connection
// thread at once; per-client state lives in the client session.
class TaroProcListing
{
public:
    // Metadata rows of one folder by virtual path, read by one folder-wide query.
    using PreloadedRows = QHash<QString, TaroMediaInfo>;

    TaroProcListing(TaroFileRegistry *files, TaroMetaRegistry *metadata);

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metadataRegistry() const { return m_metadata; }

    // Runs "home", "list" or "browse" for the session's user; false for any other action.
    bool browseAction(TaroListSession &session, const QUrl &url, const QString &action,
        QVariantMap &map, const QString &userName) const;

    // The bindings the user may open, as "items" (browse) or "folders".
    void browseRoot(QVariantMap &map, const QString &userName, bool browse) const;
    // One folder or one virtual group; "error" "err.folder" when it does not resolve.
    void browseFolder(TaroListSession &session, const QUrl &url, QVariantMap &map,
        const QString &userName, const QString &path, bool browse) const;

    // The folder's sorted media file names, from the session while they still fit.
    QStringList cachedFolderFiles(TaroListSession &session, const TaroFolderPath &folder,
        const QString &kind, const QStringList &nameFilters, int sortFlags) const;
    void listSubfolders(const QVariantMap &request, const QString &userName,
        const TaroFolderPath &folder, QVariantList &folderItems) const;

    // One file item; with withInfo, "extra" from the preloaded rows when given (no query),
    // else from the metadata registry.
    QVariantMap makeItem(const QString &type, const QString &userName, const QString &path,
        const QFileInfo &fi, const QUrl &url, const PreloadedRows *rows, bool withInfo) const;
    // Up to count stored pictures of media in the folder and its direct sub-folders.
    QVariantList folderSamples(const TaroFolderPath &folder, int count) const;
    // The walk behind folderSamples; returns how many pictures are still wanted.
    static int collectSamples(int depth, TaroMetaRegistry *metadata, const TaroFolderPath &folder,
        int remaining, QVariantList &out);

    // The folder's file items, or its group items for a large folder and a recent client.
    void listFolderFiles(TaroListSession &session, const QVariantMap &request,
        const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl,
        QVariantList &folderItems, QVariantList &fileItems) const;
    void listGroups(const QString &kind, const TaroFolderPath &folder, int sortFlags,
        const QStringList &names, QVariantList &folderItems, int samples) const;
    QVariantMap makeGroupItem(const QString &kind, const TaroFolderPath &folder,
        const QStringList &names, int start, int labelWidth, int sortFlags, int samples) const;
    // The file items of one group between the items of its neighbour groups.
    void listGroupFiles(TaroListSession &session, const QVariantMap &request,
        const QString &userName, const TaroFolderPath &folder, const QUrl &requestUrl, int group,
        QVariantList &folderItems, QVariantList &fileItems) const;

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCLISTING_H

#ifndef TAROMETAREGISTRY_H
#define TAROMETAREGISTRY_H

#include "library/taromediainfo.h"
#include "library/taromediaverdict.h"
#include "library/tarometacursor.h"
#include "library/tarorecententry.h"

#include <QFileInfo>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>

class QSqlDatabase;
class QSqlQuery;

// The cache of media information and each user's playback progress, in the SQLite file
// <data folder>/<name>.db. Called at once from pool threads and the main thread: every thread
// works on a connection of its own (WAL, busy timeout), closed when that thread ends.
class TaroMetaRegistry : public QObject
{
    Q_OBJECT
public:
    explicit TaroMetaRegistry(const QString &name, QObject *parent = nullptr);
    ~TaroMetaRegistry() override;

    // Whether the database opened and was set up; fixed at construction.
    bool isUsable() const { return m_usable; }
    // Creates the tables on this thread's connection; pragmas first for a new file.
    bool initDatabase(bool newFile);

    // Without file information (an empty QFileInfo) a row is not tested for freshness.
    bool info(const QString &path, const QFileInfo &file, TaroMediaInfo &out) const;
    bool info(const QString &path, TaroMediaInfo &out) const;
    bool infoForUser(
        const QString &user, const QString &path, const QFileInfo &file, TaroMediaInfo &out) const;
    bool infoForUser(const QString &user, const QString &path, TaroMediaInfo &out) const;
    bool recent(const QString &user, const QString &path, TaroRecentEntry &out) const;

    TaroMetaCursor infoList(const QString &dir) const;
    TaroMetaCursor infoListForUser(const QString &user, const QString &dir) const;
    // The user's media with 0 < progress < 100, most recently updated first.
    TaroMetaCursor unfinished(const QString &user, const QString &dir) const;

    bool putInfo(const TaroMediaInfo &info);
    bool putRecent(const QString &user, const QString &path, double progress);

    // Verdicts on local media files, by absolute local path, beside the information; the
    // caller compares the stamp. A database that could not take their table (an older file
    // left read-only) keeps none and still serves the rest; a verdict an older version kept,
    // without the file's device, inode and change time, is none.
    bool verdict(const QString &localPath, TaroMediaVerdict &out) const;
    bool putVerdict(const TaroMediaVerdict &verdict);
    // Drops the verdicts on files in none of `folders` (absolute local paths): those of a
    // shared folder go with it, unless another share holds the same files.
    bool removeVerdictsOutside(const QStringList &folders);

    // A row by position: dir, file, title, artist, album, image, duration, width, height,
    // size, modified[, updated, progress]. False for a negative duration or, with file
    // information, a row that no longer matches the file.
    static bool readInfoRow(const QSqlQuery &row, const QFileInfo &file, TaroMediaInfo &out);

public slots:
    bool remove(const QString &path);
    bool remove(const QStringList &pathList);
    bool removeDir(const QString &dir, bool recursive = true);
    bool removeRecent(const QString &user, const QString &path = QString());
    bool removeRecentDir(const QString &dir, bool recursive = true);

private:
    // Creates the verdict table, or adds what an older version's lacks; logs a failure.
    bool prepareVerdicts(QSqlQuery &query);
    QSqlDatabase connection() const;
    // A forward-only statement on this thread's connection; null when the registry is not
    // usable, or (logged) when the connection does not open or the statement does not prepare.
    QSharedPointer<QSqlQuery> preparedQuery(const QString &sql) const;
    // The same for a statement on one file: :dir and :file of `path` bound, and :user when
    // given; null as well for a path without "/".
    QSharedPointer<QSqlQuery> fileQuery(
        const QString &sql, const QString *user, const QString &path) const;
    bool readOne(const QString &sql, const QString *user, const QString &path,
        const QFileInfo &file, TaroMediaInfo &out) const;
    TaroMetaCursor openCursor(const QString &sql, const QString *user, const QString *dir) const;
    bool removeFolderRows(const QString &sql, const QString &dir);

    const QString m_name;
    const QString m_filePath;
    bool m_usable = false; // fixed by the constructor, read on any thread
    bool m_verdictsUsable = false; // the same
};

#endif // TAROMETAREGISTRY_H

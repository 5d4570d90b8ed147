#ifndef TAROPROCTESTFIXTURE_H
#define TAROPROCTESTFIXTURE_H

#include "library/taromediainfo.h"

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetHandler;
class TaroNetSession;
class TaroStreamServer;
class TaroUserRegistry;

namespace TaroProcTest {

// An empty file, or one of `size` zero bytes.
bool makeFile(const QString &path, qint64 size = 0);
// Sets the access and modification times of a file or folder (ms since the epoch).
bool setModified(const QString &path, qint64 msecs);
// The "name" (or "path") of each item of a reply list, in order.
QStringList namesOf(const QVariant &items);
QStringList pathsOf(const QVariant &items);
// format.arg(i) for i in [first, last], i zero-padded to `width` digits.
QStringList numbered(const QString &format, int first, int last, int width = 3);
// The virtual path of the group `label` of a large folder.
QString groupPath(const QString &folder, const QString &label);

} // namespace TaroProcTest

// Base of the browsing command tests: real folders below a temporary tree, the registries
// over them (accounts "alice" and "bob", a metadata file) and, for tests that go through
// the server, a stream server on 127.0.0.1 with the command's handler.
class TaroProcTestFixture : public QObject
{
protected:
    QString real(const QString &relative) const { return m_tree.path() + "/" + relative; }

    // Creates the accounts and the registries.
    void openRegistries();
    // Starts the server on 127.0.0.1 with `handler` registered; the port is in m_port.
    void startServer(TaroNetHandler *handler);
    void stopServer();

    // Files of `fileSize` bytes below the tree (with their folders); names ending in "/" are
    // folders.
    void make(const QString &folder, const QStringList &entries, qint64 fileSize = 0);
    // Three files and three subfolders below the tree whose names, sizes, times and counts
    // each order them differently.
    void makeSortedFolder(const QString &folder);
    // Columns "sort", "files" and "folders": how each sort key orders the video files and
    // the subfolders of makeSortedFolder().
    static void addSortKeyRows();

    // A metadata row for the file at `realPath` as a scan stores it: title, size and time.
    static TaroMediaInfo rowFor(const QString &virtualPath, const QString &realPath);

    // A session on the server, of the account (none for "").
    QSharedPointer<TaroNetSession> openSession(const QString &user = QString());
    QByteArray login(const QString &user = QString());
    // POSTs the request with its "action" and, when given, its "session" to the command at
    // `path`; the reply map.
    QVariantMap command(
        const QString &path, const QByteArray &session, const QString &action, QVariantMap request);

    QTemporaryDir m_tree;
    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroMetaRegistry *m_metadata = nullptr;
    TaroStreamServer *m_server = nullptr;
    int m_port = 0;
};

#endif // TAROPROCTESTFIXTURE_H

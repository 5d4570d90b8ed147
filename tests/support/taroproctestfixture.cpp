/*
 * Prepares what a browsing command test needs: files with set sizes and times, accounts and
 * registries, and a running server with sessions on it. openRegistries() comes before opening a
 * session for a named account, and startServer() before any session, command() or stopServer(), as
 * these use the pointers and the port set there. make() and makeSortedFolder() need only the
 * temporary tree. The setup steps check themselves with QVERIFY, which on failure leaves just the
 * helper, so a test that must not go on has to check QTest::currentTestFailed().
 */
#include "support/taroproctestfixture.h"

#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronethandler.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace TaroProcTest {

bool makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    // Opening for writing empties an existing file, so a second call leaves no old content below
    // the new size.
    return file.open(QIODevice::WriteOnly) && (size == 0 || file.resize(size));
}

bool setModified(const QString &path, qint64 msecs)
{
    struct timespec times[2];
    // 2500 ms become 2 s and 500,000,000 ns. A negative remainder would be out of range for
    // utimensat(), so times before the epoch work only in whole seconds.
    times[0].tv_sec = times[1].tv_sec = msecs / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (msecs % 1000) * 1000000;
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

namespace {

QStringList valuesOf(const QVariant &items, const QString &key)
{
    QStringList values;
    const QVariantList list = items.toList();
    // An item without the key adds an empty string, so positions in the result match those in the
    // reply. A value that isn't a list gives no names.
    for (const QVariant &item : list)
        values << item.toMap().value(key).toString();
    return values;
}

} // namespace

QStringList namesOf(const QVariant &items)
{
    return valuesOf(items, QStringLiteral("name"));
}

QStringList pathsOf(const QVariant &items)
{
    return valuesOf(items, QStringLiteral("path"));
}

QStringList numbered(const QString &format, int first, int last, int width)
{
    QStringList names;
    // "ep%1.mkv" from 9 to 10 with width 3 gives "ep009.mkv" and "ep010.mkv"; `first` above `last`
    // gives an empty list.
    for (int i = first; i <= last; ++i)
        names << format.arg(i, width, 10, QLatin1Char('0'));
    return names;
}

QString groupPath(const QString &folder, const QString &label)
{
    // Tabs on both sides set a group apart from a plain subfolder: "Films" and "A" give "Films/",
    // a tab, "A" and a tab.
    return folder + "/\t" + label + "\t";
}

} // namespace TaroProcTest

void TaroProcTestFixture::openRegistries()
{
    QVERIFY(m_tree.isValid());
    m_users = new TaroUserRegistry(this);
    QVERIFY(!m_users->createUser("alice", "a").isNull());
    QVERIFY(!m_users->createUser("bob", "b").isNull());
    m_files = new TaroFileRegistry(m_users, this);
    m_metadata = new TaroMetaRegistry("metadata", this);
    QVERIFY(m_metadata->isUsable());
}

void TaroProcTestFixture::startServer(TaroNetHandler *handler)
{
    // Comes before the server exists, so that its own look-ups already go to the closed port.
    TaroNetTest::isolateNetwork();
    // Tests don't connect to 8888: TaroNetTest::startServer() starts the server on a free port,
    // which m_port keeps.
    m_server = new TaroStreamServer(8888, 20, this);
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    // The shared pointer takes the handler over, so the caller passes one made with new and must
    // not delete it.
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(handler));
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TaroProcTestFixture::stopServer()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TaroProcTestFixture::make(const QString &folder, const QStringList &entries, qint64 fileSize)
{
    // The folder is made even when `entries` is empty, and a folder that exists already is no
    // failure.
    QVERIFY(QDir().mkpath(real(folder)));
    for (const QString &entry : entries) {
        const QString path = real(folder + "/" + entry);
        if (entry.endsWith('/'))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(
                QDir().mkpath(QFileInfo(path).path()) && TaroProcTest::makeFile(path, fileSize));
    }
}

void TaroProcTestFixture::makeSortedFolder(const QString &folder)
{
    // The subfolders hold 2, 3 and 1 files, which gives "max" and "min" an order for folders.
    make(folder,
        { "Alpha/1.mkv", "Alpha/2.mkv", "beta/1.mkv", "beta/2.mkv", "beta/3.mkv", "Gamma/1.mkv" });
    const QList<QPair<QString, int>> sizes { { "apple.mkv", 20 }, { "Banana.mkv", 10 },
        { "cherry.mkv", 30 } };
    for (const auto &file : sizes)
        QVERIFY(TaroProcTest::makeFile(real(folder + "/" + file.first), file.second));
    // Times are set last, because creating an entry in a folder changes that folder's own
    // modification time. They are in seconds here and multiplied to milliseconds below.
    const QList<QPair<QString, qint64>> times { { "apple.mkv", 2000 }, { "Banana.mkv", 3000 },
        { "cherry.mkv", 1000 }, { "Alpha", 1500 }, { "beta", 3500 }, { "Gamma", 500 } };
    for (const auto &entry : times)
        QVERIFY(TaroProcTest::setModified(real(folder + "/" + entry.first), entry.second * 1000));
}

void TaroProcTestFixture::addSortKeyRows()
{
    QTest::addColumn<QString>("sort");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    // Names sort without regard to case; by character code "Banana.mkv" would come first.
    const QStringList byName { "apple.mkv", "Banana.mkv", "cherry.mkv" };
    QTest::newRow("empty") << "" << byName << QStringList { "Alpha", "beta", "Gamma" };
    QTest::newRow("name") << "name" << byName << QStringList { "Alpha", "beta", "Gamma" };
    // Newest first: files at 3000, 2000 and 1000 s, folders at 3500, 1500 and 500 s.
    QTest::newRow("new") << "new" << QStringList { "Banana.mkv", "apple.mkv", "cherry.mkv" }
                         << QStringList { "beta", "Alpha", "Gamma" };
    QTest::newRow("old") << "old" << QStringList { "cherry.mkv", "apple.mkv", "Banana.mkv" }
                         << QStringList { "Gamma", "Alpha", "beta" };
    // Files go by size (30, 20, 10 bytes), folders by the number of files in them (3, 2, 1).
    QTest::newRow("max") << "max" << QStringList { "cherry.mkv", "apple.mkv", "Banana.mkv" }
                         << QStringList { "beta", "Alpha", "Gamma" };
    QTest::newRow("min") << "min" << QStringList { "Banana.mkv", "apple.mkv", "cherry.mkv" }
                         << QStringList { "Gamma", "Alpha", "beta" };
    // Keys are case-sensitive, so "Name" counts as unknown.
    QTest::newRow("unknown key: files by name, folders oldest first")
        << "Name" << byName << QStringList { "Gamma", "Alpha", "beta" };
}

TaroMediaInfo TaroProcTestFixture::rowFor(const QString &virtualPath, const QString &realPath)
{
    // Size and time are read from the disk now, so the file must exist and have its final time
    // before the row is made. The title loses only the last suffix: "a.b.mkv" gives "a.b".
    const QFileInfo fi(realPath);
    TaroMediaInfo row;
    row.path = virtualPath;
    row.title = fi.completeBaseName();
    row.size = fi.size();
    row.modified = fi.lastModified().toMSecsSinceEpoch();
    return row;
}

QSharedPointer<TaroNetSession> TaroProcTestFixture::openSession(const QString &user)
{
    const QSharedPointer<TaroNetSession> session = m_server->createSession();
    if (!user.isEmpty())
        session->setUser(m_users->findUser(user));
    return session;
}

QByteArray TaroProcTestFixture::login(const QString &user)
{
    // The shared pointer ends with this call, so later commands rely on the server still holding
    // the session.
    return openSession(user)->id();
}

QVariantMap TaroProcTestFixture::command(
    const QString &path, const QByteArray &session, const QString &action, QVariantMap request)
{
    // `request` is a copy, so the caller's map stays as it was. An "action" in it is replaced; a
    // "session" in it is kept when the `session` argument is empty.
    request.insert("action", action);
    if (!session.isEmpty())
        request.insert("session", QString::fromLatin1(session));
    return TaroProcTest::command(m_port, path, request);
}

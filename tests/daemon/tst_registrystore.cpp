/*
 * Runs one registry change per data row against a small disk mounted over the data folder. Each
 * row starts with one account and one folder, notes what the registries serve and what the
 * settings file holds, fills the disk and tries the change through the adaptors. It then gives the
 * space back and tries the same change again, which now has to succeed. The order matters: the
 * private mounts come before the first disk, and the starting state is stored before the disk is
 * full.
 */
#include "core/tarosettings.h"
#include "daemon/tarofileregistryadaptor.h"
#include "daemon/tarouserregistryadaptor.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarouserregistry.h"
#include "support/tarorecordinglogger.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QtTest>

namespace {

// Passes through the data table as an int and is cast back in the test, so the enum needs no
// metatype of its own.
enum Change {
    AddFolder,
    UpdateFolder,
    RenameFolder,
    RemoveFolder,
    AddAccount,
    UpdateAccount,
    RenameAccount,
    RemoveAccount
};

// A file that can't be opened gives "-", so a missing settings file doesn't compare equal to an
// empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

} // namespace

// The daemon's registries on a data disk that fills up: a change that can't be stored is
// refused, logged and undone.
class TestRegistryStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void refusesChangeItCannotStore_data();
    void refusesChangeItCannotStore();

private:
    QTemporaryDir m_media;
};

void TestRegistryStore::initTestCase()
{
    QVERIFY(m_media.isValid());
    QVERIFY(QDir().mkpath(m_media.filePath(QStringLiteral("movies"))));
    QVERIFY(QDir().mkpath(m_media.filePath(QStringLiteral("music"))));
    // Entered once, before the first row mounts its disk. The returned text is the reason of a
    // failure and is empty on success.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
}

void TestRegistryStore::refusesChangeItCannotStore_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("add a folder") << int(AddFolder);
    QTest::newRow("update a folder") << int(UpdateFolder);
    QTest::newRow("rename a folder") << int(RenameFolder);
    QTest::newRow("remove a folder") << int(RemoveFolder);
    QTest::newRow("add an account") << int(AddAccount);
    QTest::newRow("update an account") << int(UpdateAccount);
    QTest::newRow("rename an account") << int(RenameAccount);
    QTest::newRow("remove an account") << int(RemoveAccount);
}

void TestRegistryStore::refusesChangeItCannotStore()
{
    QFETCH(int, change);

    // Declared before the registries, so it is destroyed after them and the mount outlasts their
    // use of it.
    TaroSmallDisk disk;
    QCOMPARE(disk.mount(dataFolder(), 1024 * 1024), QString());
    const QString movies = m_media.filePath(QStringLiteral("movies"));
    const QString music = m_media.filePath(QStringLiteral("music"));
    TaroUserRegistry users;
    TaroFileRegistry files(&users);
    auto *filesAdaptor = new TaroFileRegistryAdaptor(&files);
    auto *usersAdaptor = new TaroUserRegistryAdaptor(&files);
    // The account comes first because the folder names it as its allowed user. The update, rename
    // and remove rows work on these two entries.
    QVERIFY(usersAdaptor->createUser(QStringLiteral("alice"), QStringLiteral("secret"), QString()));
    QVERIFY(filesAdaptor->createBinding(QStringLiteral("Movies"), QStringLiteral("video"), movies,
        true, { QStringLiteral("alice") }));

    // Both tries go through this one lambda, so what succeeds at the end is exactly what was
    // refused before.
    const auto attempt = [&]() {
        switch (Change(change)) {
        case AddFolder:
            return filesAdaptor->createBinding(
                QStringLiteral("Music"), QStringLiteral("audio"), music, true, {});
        // Type, path and allowed users change at once: "Movies video" with alice becomes "Movies
        // audio" on the other folder with nobody named.
        case UpdateFolder:
            return filesAdaptor->updateBinding(
                QStringLiteral("Movies"), QStringLiteral("audio"), music, true, {});
        case RenameFolder:
            return filesAdaptor->renameBinding(QStringLiteral("Movies"), QStringLiteral("Films"));
        case RemoveFolder:
            return filesAdaptor->removeBinding(QStringLiteral("Movies"));
        case AddAccount:
            return usersAdaptor->createUser(
                QStringLiteral("bob"), QStringLiteral("other"), QString());
        case UpdateAccount:
            return usersAdaptor->updateUserAccess(
                QStringLiteral("alice"), QStringLiteral("new"), QStringLiteral("note"), {});
        case RenameAccount:
            return usersAdaptor->renameUser(QStringLiteral("alice"), QStringLiteral("carol"));
        case RemoveAccount:
            return usersAdaptor->removeUser(QStringLiteral("alice"));
        }
        // Not reached by the table's rows. A value outside the enum would pass as a refusal at
        // first, but fail the second try.
        return false;
    };
    // What the registries serve, in short.
    const auto served = [&]() {
        QStringList seen;
        for (const TaroFolderBinding &binding : files.bindings())
            seen << binding.name() + QLatin1Char(' ') + binding.type() + QLatin1Char(' ')
                    + binding.realPath() + QLatin1Char(' ')
                    + binding.allowedUsers().join(QLatin1Char(','));
        for (const TaroUser &user : users.users())
            seen << user.name() + QLatin1Char(' ') + user.password() + QLatin1Char(' ')
                    + user.comment();
        return seen;
    };

    const QString path = TaroSettings::filePath();
    const QByteArray before = contentOf(path);
    const QStringList servedBefore = served();
    QCOMPARE(disk.fill(), QString());
    // Connected after the set-up, so the count belongs to the refused change alone. A removal that
    // was announced and then undone would show here.
    QSignalSpy removedFolders(&files, &TaroFileRegistry::bindingRemoved);
    TaroRecordingLogger logger;
    QVERIFY(!attempt());
    // Not stored: not served, and the file whole as it was.
    QCOMPARE(served(), servedBefore);
    QCOMPARE(contentOf(path), before);
    QCOMPARE(removedFolders.count(), 0);
    // One record has to meet all three conditions. The text between its start and the system's
    // message for a full disk is left open, since it differs with the change.
    bool logged = false;
    for (const TaroRecordingLogger::Record &record : logger.records())
        logged = logged
            || (record.tag == "daemon" && record.message.startsWith(QStringLiteral("can't store "))
                && record.message.endsWith(QStringLiteral(" : No space left on device")));
    QVERIFY(logged);
    // What is read again from the file is what was served before.
    {
        TaroUserRegistry reread;
        reread.load();
        // Alice alone: a stored "bob" would make this 2, a stored removal 0.
        QCOMPARE(reread.userCount(), 1);
    }

    // Space again: the same change goes through and stays.
    QCOMPARE(disk.release(), QString());
    QVERIFY(attempt());
    QVERIFY(served() != servedBefore);
    QVERIFY(contentOf(path) != before);
    QCOMPARE(disk.unmount(), QString());
}

TARO_TEST_MAIN(TestRegistryStore)
#include "tst_registrystore.moc"

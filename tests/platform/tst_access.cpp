/*
 * Checks two helpers that change who may use a file or folder: grantUsersFullAccess sets the mode
 * bits and changeOwner the user and group ids. Data tables give the starting state and the
 * expected result, and each test builds its objects in a fresh temporary folder. Results are read
 * back with stat and lstat, not through the helpers. Success must log nothing, while a missing
 * path must return false and leave one message under the "sys" tag. The ownership tests need root,
 * because they give files to other ids.
 */
#include "platform/taroaccounts.h"
#include "platform/taroplatform.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestAccess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void opensToGroupOnly_data();
    void opensToGroupOnly();
    void reportsMissingPath();
    void changesOwner_data();
    void changesOwner();
    void reportsOwnerOfMissingPath();
};

namespace {

// Numbers no account has: the tests run as root and may hand files to anyone.
const uint kMadeUpUid = 54321;
const uint kMadeUpGid = 54322;

// "uid:gid" of the entry itself (a link is not followed).
QString ownerOf(const QString &path)
{
    struct stat info;
    // The null string returned on failure equals no expected "uid:gid", so a missing entry fails
    // the comparison.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
}

} // namespace

void TestAccess::opensToGroupOnly_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // Folders end at 02770 whatever they had before: full access for owner and group, none for
    // others. The leading 2 is the setgid bit, which makes new entries inherit the folder's group.
    QTest::newRow("private folder") << true << 0700 << 02770;
    QTest::newRow("world-readable folder") << true << 0755 << 02770;
    QTest::newRow("world-writable folder") << true << 0777 << 02770;
    // Files gain read and write for owner and group and lose everything for others, so even 0400
    // becomes 0660. Execute permission survives for owner and group: 0755 becomes 0770.
    QTest::newRow("world-readable file") << false << 0644 << 0660;
    QTest::newRow("world-writable file") << false << 0666 << 0660;
    QTest::newRow("program file keeps running") << false << 0755 << 0770;
    QTest::newRow("read-only file") << false << 0400 << 0660;
}

void TestAccess::opensToGroupOnly()
{
    QFETCH(bool, folder);
    QFETCH(int, before);
    QFETCH(int, after);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("object"));
    if (folder) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QByteArray native = QFile::encodeName(path);
    // The mode is set explicitly because mkdir and open are subject to the umask, which would make
    // the starting bits depend on the environment.
    QVERIFY(::chmod(native.constData(), mode_t(before)) == 0);

    TaroRecordingLogger logger;
    QVERIFY(grantUsersFullAccess(path));
    struct stat info;
    QVERIFY(::stat(native.constData(), &info) == 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // st_mode also holds.
    QCOMPARE(int(info.st_mode & 07777), after);
    QVERIFY(logger.records().isEmpty());
}

void TestAccess::reportsMissingPath()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing"));
    TaroRecordingLogger logger;
    QVERIFY(!grantUsersFullAccess(path));
    // Error 2 is ENOENT, the errno value for a path that doesn't exist.
    QCOMPARE(logger.messages("sys"),
        QStringList { QStringLiteral("can't grant full access to %1 : stat error = 2").arg(path) });
    QCOMPARE(logger.records().first().level, int(TaroLogWarning));
}

void TestAccess::changesOwner_data()
{
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<uint>("gid");
    QTest::addColumn<QString>("top");
    QTest::addColumn<QString>("inside");

    const QString both = QStringLiteral("%1:%2").arg(kMadeUpUid).arg(kMadeUpGid);
    QTest::newRow("whole tree") << true << kMadeUpUid << kMadeUpGid << both << both;
    // Without recursion only the folder itself changes; everything inside must keep 0:0.
    QTest::newRow("folder alone") << false << kMadeUpUid << kMadeUpGid << both << "0:0";
    // kUnchangedId leaves its half of the pair alone: with it as the uid, 0:0 becomes 0:54322. The
    // next row does the same for the group and expects 54321:0.
    QTest::newRow("group only") << true << kUnchangedId << kMadeUpGid
                                << QStringLiteral("0:%1").arg(kMadeUpGid)
                                << QStringLiteral("0:%1").arg(kMadeUpGid);
    QTest::newRow("owner only") << true << kMadeUpUid << kUnchangedId
                                << QStringLiteral("%1:0").arg(kMadeUpUid)
                                << QStringLiteral("%1:0").arg(kMadeUpUid);
}

void TestAccess::changesOwner()
{
    QFETCH(bool, recursive);
    QFETCH(uint, uid);
    QFETCH(uint, gid);
    QFETCH(QString, top);
    QFETCH(QString, inside);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub/deeper")));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    for (const QString &file : { tree + QStringLiteral("/settings.ini"),
             tree + QStringLiteral("/sub/deeper/metadata.db"), outside }) {
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
    }
    // A link inside that leads out of the tree.
    const QString link = tree + QStringLiteral("/sub/link");
    QVERIFY(QFile::link(outside, link));
    // Only the tree's top and the outside file are set to 0:0 here. The entries inside keep the
    // ids they were created with, so the "folder alone" row relies on the test running as user 0
    // and group 0.
    for (const QString &path : { tree, outside })
        QVERIFY(::chown(QFile::encodeName(path).constData(), 0, 0) == 0);

    TaroRecordingLogger logger;
    QVERIFY(changeOwner(tree, uid, gid, recursive));
    QVERIFY(logger.records().isEmpty());
    QCOMPARE(ownerOf(tree), top);
    // The list covers a file at the top, a subfolder, a file two levels down and the link. Since
    // ownerOf doesn't follow links, the link's own ids are compared.
    for (const QString &path :
        { tree + QStringLiteral("/settings.ini"), tree + QStringLiteral("/sub"),
            tree + QStringLiteral("/sub/deeper/metadata.db"), link })
        QCOMPARE(ownerOf(path), inside);
    // The link's target is never reached.
    QCOMPARE(ownerOf(outside), QStringLiteral("0:0"));
}

void TestAccess::reportsOwnerOfMissingPath()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing"));
    // Both modes must report the missing path exactly once. The logger is made anew in each pass,
    // so messages from the first can't count in the second.
    for (bool recursive : { false, true }) {
        TaroRecordingLogger logger;
        QVERIFY(!changeOwner(path, kMadeUpUid, kMadeUpGid, recursive));
        QCOMPARE(logger.messages("sys"),
            QStringList { QStringLiteral("can't change the owner of %1 : error = 2").arg(path) });
    }
}

TARO_TEST_MAIN(TestAccess)
#include "tst_access.moc"

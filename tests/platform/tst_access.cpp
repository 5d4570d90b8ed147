#include "platform/taroplatform.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <sys/stat.h>

class TestAccess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void opensToGroupOnly_data();
    void opensToGroupOnly();
    void reportsMissingPath();
};

void TestAccess::opensToGroupOnly_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    QTest::newRow("private folder") << true << 0700 << 02770;
    QTest::newRow("world-readable folder") << true << 0755 << 02770;
    QTest::newRow("world-writable folder") << true << 0777 << 02770;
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
    QVERIFY(::chmod(native.constData(), mode_t(before)) == 0);

    TaroRecordingLogger logger;
    QVERIFY(grantUsersFullAccess(path));
    struct stat info;
    QVERIFY(::stat(native.constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 07777), after);
    QVERIFY(logger.records().isEmpty());
}

void TestAccess::reportsMissingPath()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing"));
    TaroRecordingLogger logger;
    QVERIFY(!grantUsersFullAccess(path));
    QCOMPARE(logger.messages("sys"),
        QStringList { QStringLiteral("can't grant full access to %1 : stat error = 2").arg(path) });
    QCOMPARE(logger.records().first().level, int(TaroLogWarning));
}

TARO_TEST_MAIN(TestAccess)
#include "tst_access.moc"

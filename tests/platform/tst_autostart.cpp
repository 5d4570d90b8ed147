/*
 * Checks how the server's autostart entry is switched on and off in the user's config folder.
 * initTestCase points XDG_CONFIG_HOME at a temporary folder, so the real user's entries stay
 * untouched, and init clears the autostart folder so that each test starts with autostart off.
 */
#include "platform/taroplatform.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

class TestAutoStart : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void usesConfigFolderOfUser();
    void enablesAndDisables();
    void disablingWithoutEntrySucceeds();
    void reportsUnwritableFolder();

private:
    QTemporaryDir m_config;
    QString entryPath() const;
};

void TestAutoStart::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
}

void TestAutoStart::init()
{
    // Two removals are needed because the path may hold either kind of object: removeRecursively
    // clears a folder, and remove deletes the plain file that reportsUnwritableFolder puts there.
    QDir(autoStartFolder()).removeRecursively();
    QFile::remove(autoStartFolder());
}

QString TestAutoStart::entryPath() const
{
    return autoStartFolder() + QStringLiteral("/Plume-Server.desktop");
}

void TestAutoStart::usesConfigFolderOfUser()
{
    QCOMPARE(autoStartFolder(), m_config.path() + QStringLiteral("/autostart"));
}

void TestAutoStart::enablesAndDisables()
{
    QVERIFY(!isAutoStartEnabled());
    QVERIFY(setAutoStartEnabled(true));
    QVERIFY(isAutoStartEnabled());

    QFile file(entryPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray entry = file.readAll();
    QVERIFY(entry.startsWith("[Desktop Entry]\n"));
    QVERIFY(entry.contains("\nType=Application\n"));
    QVERIFY(entry.contains("\nName=Plume Server\n"));
    // The entry must start the running program, here the test itself, by its quoted full path. The
    // newlines at both ends make the match cover a whole line.
    const QByteArray exec
        = "\nExec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n";
    QVERIFY2(entry.contains(exec), entry.constData());

    // Switching on twice keeps one entry.
    QVERIFY(setAutoStartEnabled(true));
    QCOMPARE(QDir(autoStartFolder()).entryList(QDir::Files).size(), 1);

    QVERIFY(setAutoStartEnabled(false));
    QVERIFY(!isAutoStartEnabled());
    QVERIFY(!QFileInfo::exists(entryPath()));
}

void TestAutoStart::disablingWithoutEntrySucceeds()
{
    QVERIFY(!isAutoStartEnabled());
    TaroRecordingLogger logger;
    QVERIFY(setAutoStartEnabled(false));
    QVERIFY(logger.records().isEmpty());
}

void TestAutoStart::reportsUnwritableFolder()
{
    // A file where the folder should be: the entry can't be written.
    QFile blocker(autoStartFolder());
    // Creating the file works only because init has just removed the folder of the same name.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TaroRecordingLogger logger;
    QVERIFY(!setAutoStartEnabled(true));
    QVERIFY(!isAutoStartEnabled());
    QCOMPARE(logger.records().size(), 1);
    // Only the start of the message is compared; the reason after the colon is left open.
    QVERIFY(logger.records().first().message.startsWith(
        QStringLiteral("can't change the autostart entry %1 : ").arg(entryPath())));
    QCOMPARE(logger.records().first().level, int(TaroLogWarning));
}

TARO_TEST_MAIN(TestAutoStart)
#include "tst_autostart.moc"

// What the desktop manager shares with the daemon, used the way the manager uses it: this
// program links only the core foundation and platform libraries.
#include "core/taroconfig.h"
#include "core/tarojson.h"
#include "core/tarosettings.h"
#include "core/tarozipreader.h"
#include "platform/taroplatform.h"

#include <QBuffer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs the private slots in the order declared, with initTestCase first, so the slots
// after it can count on the data folder being set.
class TestFoundation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void settingsKeepValuesInTheDataFolder();
    void jsonRoundTrips();
    void zipReaderExtractsEntries();
    void optionTableIsCompiledIn();

private:
    // Holds the data folder and the test archive; QTemporaryDir deletes the folder with everything
    // in it when the test object goes.
    QTemporaryDir m_root;
};

void TestFoundation::initTestCase()
{
    QVERIFY(m_root.isValid());
    // Must come before the first settings access, or the test would write outside its temporary
    // folder. encodeName gives the path as the bytes the file system uses, which is what an
    // environment variable holds.
    qputenv(kDataRootVariable, QFile::encodeName(m_root.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("Olva"));
    QCoreApplication::setApplicationName(QStringLiteral("Layers"));
}

void TestFoundation::settingsKeepValuesInTheDataFolder()
{
    QVERIFY(dataFolder().startsWith(m_root.path()));
    // Written through one temporary object and read through another, so the value can't come from
    // a member of the object that set it. The file check below then shows that it also reached the
    // disk.
    TaroSettings().setValue(QStringLiteral("server/port"), 9123);
    QCOMPARE(TaroSettings().value(QStringLiteral("server/port")).toInt(), 9123);
    QVERIFY(QFileInfo(TaroSettings::filePath()).isFile());
}

void TestFoundation::jsonRoundTrips()
{
    // Non-ASCII letters test the text encoding, and the list of a number, a boolean and a string
    // tests nesting and mixed types.
    const QVariantMap value { { QStringLiteral("name"), QStringLiteral("Ünïcode") },
        { QStringLiteral("list"), QVariantList { 1, true, QStringLiteral("x") } } };
    bool ok = false;
    const QByteArray text = TaroJson::toJson(value, &ok);
    QVERIFY(ok);
    QCOMPARE(TaroJson::fromJson(text, &ok), QVariant(value));
    QVERIFY(ok);
}

void TestFoundation::zipReaderExtractsEntries()
{
    // The archive is made by another program, as a downloaded one would be.
    const QString archive = m_root.filePath(QStringLiteral("a.zip"));
    QProcess python;
    python.start(QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.writestr('readme.txt', 'hello from the archive')\n"),
            archive });
    // Python 3 has to be installed: if the program can't start, waitForFinished returns false and
    // the test fails here instead of at the missing archive.
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);

    TaroZipReader zip(archive);
    QVERIFY(zip.isOpen());
    QVERIFY(zip.goToFirstEntry());
    TaroZipEntryInfo info;
    QVERIFY(zip.entryInfo(info));
    QCOMPARE(info.name, QStringLiteral("readme.txt"));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QVERIFY(zip.extractTo(&out));
    QCOMPARE(out.data(), QByteArray("hello from the archive"));
}

void TestFoundation::optionTableIsCompiledIn()
{
    QVERIFY(!TaroConfig::option("daemon.name").isEmpty());
    QVERIFY(!autoStartFolder().isEmpty());
}

// Creates a QCoreApplication and no GUI application, so the program needs no display.
QTEST_GUILESS_MAIN(TestFoundation)
#include "foundation.moc"

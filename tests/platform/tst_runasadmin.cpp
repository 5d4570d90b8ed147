#include "platform/taroplatform.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

class TestRunAsAdmin : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void passesArgumentsWithoutShell_data();
    void passesArgumentsWithoutShell();
    void passesArgumentList_data();
    void passesArgumentList();
    void reportsMissingElevationProgram();

private:
    QTemporaryDir m_dir;
    QString m_output;
};

void TestRunAsAdmin::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_output = m_dir.filePath(QStringLiteral("arguments"));
    // Stands in for pkexec: records every argument it gets, each ended by a NUL byte.
    const QString script = m_dir.filePath(QStringLiteral("elevate"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp\"\n"
               "mv \"$0.tmp\" \""
        + QFile::encodeName(m_output) + "\"\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setElevationProgram(script);
}

void TestRunAsAdmin::cleanupTestCase()
{
    setElevationProgram(QString());
}

void TestRunAsAdmin::passesArgumentsWithoutShell_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("one switch") << "/opt/plume/PlumeDaemon"
                                << "-install"
                                << QStringList { "/opt/plume/PlumeDaemon", "-install" };
    QTest::newRow("no parameters") << "/opt/plume/PlumeDaemon"
                                   << "" << QStringList { "/opt/plume/PlumeDaemon" };
    QTest::newRow("program path with spaces")
        << "/opt/My Plume/PlumeDaemon"
        << "-t" << QStringList { "/opt/My Plume/PlumeDaemon", "-t" };
    QTest::newRow("quoted parameter with spaces")
        << "/p"
        << "-install \"plume user\" secret"
        << QStringList { "/p", "-install", "plume user", "secret" };
    QTest::newRow("shell characters stay literal")
        << "/p"
        << "-c \"1; touch pwned\" $(id) `id` a|b >out"
        << QStringList { "/p", "-c", "1; touch pwned", "$(id)", "`id`", "a|b", ">out" };
}

void TestRunAsAdmin::passesArgumentsWithoutShell()
{
    QFETCH(QString, program);
    QFETCH(QString, parameters);
    QFETCH(QStringList, expected);

    QFile::remove(m_output);
    TaroRecordingLogger logger;
    QVERIFY(RunAsAdmin(nullptr, program, parameters));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_output), 10000);
    QFile file(m_output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments << QString::fromUtf8(argument);
    arguments.removeLast();
    QCOMPARE(arguments, expected);
    QVERIFY(logger.records().isEmpty());
    QVERIFY(!QFileInfo::exists(QStringLiteral("pwned")));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("pwned"))));
}

void TestRunAsAdmin::passesArgumentList_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList();
    QTest::newRow("one switch") << QStringList { "-terminate" };
    QTest::newRow("blanks and quotes kept whole")
        << QStringList { "-install", "plume user", "se\"cr et'" };
    QTest::newRow("empty argument kept") << QStringList { "-install", "" };
    QTest::newRow("shell characters stay literal") << QStringList { "$(id)", "a;b", "`id`" };
}

void TestRunAsAdmin::passesArgumentList()
{
    QFETCH(QStringList, arguments);

    const QString program = QStringLiteral("/opt/My Plume/PlumeDaemon");
    QFile::remove(m_output);
    TaroRecordingLogger logger;
    QVERIFY(RunAsAdmin(nullptr, program, arguments));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_output), 10000);
    QFile file(m_output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList received;
    for (const QByteArray &argument : file.readAll().split('\0'))
        received << QString::fromUtf8(argument);
    received.removeLast();
    QCOMPARE(received, QStringList(program) + arguments);
    QVERIFY(logger.records().isEmpty());
}

void TestRunAsAdmin::reportsMissingElevationProgram()
{
    setElevationProgram(m_dir.filePath(QStringLiteral("no-such-program")));
    TaroRecordingLogger logger;
    QVERIFY(!RunAsAdmin(nullptr, QStringLiteral("/p"), QStringLiteral("-install")));
    QCOMPARE(logger.messages("sys"), QStringList { QStringLiteral("RunAsAdmin: failed = 0x2") });
    setElevationProgram(m_dir.filePath(QStringLiteral("elevate")));
}

TARO_TEST_MAIN(TestRunAsAdmin)
#include "tst_runasadmin.moc"

/*
 * Checks RunAsAdmin by putting small shell scripts in place of the elevation program, so no
 * password prompt appears. The script from initTestCase writes the arguments it gets to m_output,
 * and the two argument tests read them back and compare them with the expected list. The other two
 * tests point setElevationProgram at a missing path or at a script that exits with a chosen code,
 * then compare the log and the text handed to the callback. That setting is shared by all the
 * tests, so these two set the recording script again on their last line.
 */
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
    void reportsHowElevatedRunEnded_data();
    void reportsHowElevatedRunEnded();

private:
    // Holds the scripts and m_output; the folder is deleted together with the test object.
    QTemporaryDir m_dir;
    // The file the recording script leaves behind. Its existence is the signal that the script has
    // written everything.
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
    // The list goes to a side file first and is then renamed within the same folder, so m_output
    // appears in one step and a test polling for it can't read half a list.
    file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp\"\n"
               "mv \"$0.tmp\" \""
        + QFile::encodeName(m_output) + "\"\n");
    // Closing flushes the text, and Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setElevationProgram(script);
}

void TestRunAsAdmin::cleanupTestCase()
{
    // The script's path must not stay set once m_dir is gone.
    setElevationProgram(QString());
}

// Here the parameters are one string, which RunAsAdmin has to split itself; the expected list
// starts with the program, since that is the first argument the elevation program gets.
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
    // Double quotes keep blanks inside one argument and are themselves dropped, so three arguments
    // follow the program here.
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

    // A file left by the previous row would end the wait below at once, with the old arguments.
    QFile::remove(m_output);
    TaroRecordingLogger logger;
    QVERIFY(RunAsAdmin(nullptr, program, parameters));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_output), 10000);
    QFile file(m_output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments << QString::fromUtf8(argument);
    // Each argument ends in a NUL, so the split leaves one empty piece at the end: "/p", NUL,
    // "-t", NUL gives "/p", "-t" and "". Only that piece goes.
    arguments.removeLast();
    QCOMPARE(arguments, expected);
    QVERIFY(logger.records().isEmpty());
    // If a shell had interpreted the "1; touch pwned" argument, the file would appear in the
    // working folder, which is either the test's or the script's.
    QVERIFY(!QFileInfo::exists(QStringLiteral("pwned")));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("pwned"))));
}

void TestRunAsAdmin::passesArgumentList_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList();
    QTest::newRow("one switch") << QStringList { "-terminate" };
    // In the list overload quotes are plain data: they must arrive as they are, unlike those in
    // the parameter string.
    QTest::newRow("blanks and quotes kept whole")
        << QStringList { "-install", "plume user", "se\"cr et'" };
    // After "-install" come two NULs in a row, which split into two empty pieces; removeLast takes
    // one and the empty argument remains.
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
    const QString missing = m_dir.filePath(QStringLiteral("no-such-program"));
    setElevationProgram(missing);
    TaroRecordingLogger logger;
    QVERIFY(!RunAsAdmin(nullptr, QStringLiteral("/p"), QStringLiteral("-install")));
    // The log line carries this reason behind a prefix, while the callback gets the reason alone.
    const QString reason = QStringLiteral("the elevation program %1 is not installed").arg(missing);
    QCOMPARE(logger.messages("sys"),
        QStringList { QStringLiteral("can't run /p as administrator : ") + reason });
    // The caller learns it before the false return.
    QStringList told;
    QVERIFY(!RunAsAdmin(nullptr, QStringLiteral("/p"), QStringList(),
        [&told](const QString &failure) { told << failure; }));
    QCOMPARE(told, QStringList { reason });
    setElevationProgram(m_dir.filePath(QStringLiteral("elevate")));
}

void TestRunAsAdmin::reportsHowElevatedRunEnded_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("failure"); // empty: it succeeded
    QTest::newRow("success") << 0 << ""
                             << "";
    QTest::newRow("prompt declined")
        << 126 << "Error executing command as another user: Request dismissed"
        << "the password prompt was declined (Error executing command as another user: Request "
           "dismissed)";
    // Nothing is said on the error output, so the expected text has no part in parentheses.
    QTest::newRow("not authorized") << 127 << ""
                                    << "not authorized";
    QTest::newRow("program failed") << 255 << "The service plumed could not be installed"
                                    << "/p ended with exit code 255 (The service plumed could "
                                       "not be installed)";
}

void TestRunAsAdmin::reportsHowElevatedRunEnded()
{
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, failure);
    // Stands in for pkexec and the program: says the text on its error output and exits with
    // the code, as pkexec does for a declined prompt (126), a refusal (127) or the program's end.
    const QString script = m_dir.filePath(QStringLiteral("elevate-exit"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script runs as "elevate-exit /p 126 text", so $2 is the exit code and $3 the text. The
    // test for an empty $3 avoids printing a bare newline.
    file.write("#!/bin/sh\n[ -n \"$3\" ] && echo \"$3\" >&2\nexit \"$2\"\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setElevationProgram(script);

    TaroRecordingLogger logger;
    QStringList told;
    // True means only that the run was started; even the rows that end in failure expect it.
    QVERIFY(RunAsAdmin(nullptr, QStringLiteral("/p"), { QString::number(exitCode), said },
        [&told](const QString &result) {
        told << result; }));
    // Nothing is known until it has ended.
    QVERIFY(told.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 20000);
    QCOMPARE(told.first(), failure);
    // Success still calls back once, with an empty text, but logs nothing.
    QCOMPARE(logger.messages("sys"),
        failure.isEmpty() ? QStringList()
                          : QStringList { QStringLiteral("can't run /p as administrator : ")
                              + failure });
    setElevationProgram(m_dir.filePath(QStringLiteral("elevate")));
}

TARO_TEST_MAIN(TestRunAsAdmin)
#include "tst_runasadmin.moc"

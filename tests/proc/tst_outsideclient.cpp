/*
 * Starts a server with the hello and auth handlers in this process, then runs a Python script
 * against it as a separate process and judges the run by its exit code and a pass line in its
 * output. One registry and one server, made in initTestCase, serve both data rows. The first row
 * runs with no user registered; the second creates its account before the script starts and
 * removes it once the script has passed.
 */
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "proc/taroprocauth.h"
#include "proc/taroprochello.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QtTest>

// The outside client (Python, integer RSA on public keys only, no code shared with the
// server) runs hello, login and logout against the commands on 127.0.0.1.
class TestOutsideClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void runsAuthCycle_data();
    void runsAuthCycle();

private:
    TaroUserRegistry *m_users = nullptr;
    TaroNetServer *m_server = nullptr;
    int m_port = 0;
};

void TestOutsideClient::initTestCase()
{
    // A skip here passes over the data rows as well, and m_server stays null.
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");
    m_users = new TaroUserRegistry(this);
    m_server = new TaroNetServer(8888, 20, this);
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcHello(QRegularExpression(QStringLiteral("/proc/hello")), m_users)));
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcAuth(QRegularExpression(QStringLiteral("/proc/auth")), m_users)));
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestOutsideClient::cleanupTestCase()
{
    // Qt calls this even after initTestCase has skipped, so the pointer may still be null.
    if (m_server)
        QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestOutsideClient::runsAuthCycle_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("open server") << QString() << QString();
    // The password holds a non-ASCII letter, a space and a bar; it travels as one entry of the
    // argument list, so no shell splits it.
    QTest::newRow("account") << QStringLiteral("anna") << QStringLiteral("p\u00e4ss w0rd|x");
}

void TestOutsideClient::runsAuthCycle()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    if (!user.isEmpty())
        QVERIFY(!m_users->createUser(user, password).isNull());

    QProcess client;
    // Error output joins the normal output, so a Python traceback shows up in the failure messages
    // below.
    client.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments { QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/proc/auth_cycle.py"),
        QStringLiteral("--port"), QString::number(m_port) };
    if (!user.isEmpty())
        arguments << QStringLiteral("--user") << user << QStringLiteral("--password") << password;
    client.start(QStringLiteral("python3"), arguments);
    QVERIFY(client.waitForStarted(10000));
    // The server answers on its own threads; this thread only waits.
    QVERIFY(client.waitForFinished(60000));
    const QByteArray output = client.readAll();
    QVERIFY2(
        client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, output.constData());
    // Exit code 0 is not enough by itself: the script must also have printed its pass line.
    QVERIFY2(output.contains("PASS auth-cycle"), output.constData());

    if (!user.isEmpty())
        QVERIFY(m_users->removeUser(user));
}

TARO_TEST_MAIN(TestOutsideClient)
#include "tst_outsideclient.moc"

#include "core/tarosettings.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

namespace {

const char kPeer[] = "portchange";
const char kServerPath[] = "/server";
const char kServerInterface[] = "taro.StreamServer";
// A first start builds the font cache before it serves: slow on a busy machine.
const int kServingWait = 180000;
const int kListenWait = 60000;
// Port changes per daemon, each through the control link as the manager makes them.
const int kChanges = 6;
const int kRuns = 3;
// The daemon's console run ends with this code when its server can't listen.
const int kExitNotListening = 2;

QDBusMessage callServer(const char *method, const QVariantList &arguments = QVariantList())
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString(), QLatin1String(kServerPath),
        QLatin1String(kServerInterface), QLatin1String(method));
    call.setArguments(arguments);
    return QDBusConnection(QLatin1String(kPeer)).call(call, QDBus::Block, 20000);
}

bool serverStarted()
{
    const QDBusMessage reply = callServer("isStarted");
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

bool connectPeer()
{
    QDBusConnection::disconnectFromPeer(QLatin1String(kPeer));
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    return !address.isEmpty()
        && QDBusConnection::connectToPeer(address, QLatin1String(kPeer)).isConnected();
}

} // namespace

// The daemon's port changed again and again through its control link, as the Settings page
// does, and at last to a port that is taken: the network configuration's thread is busy
// with every change, and the daemon must end cleanly (under AddressSanitizer) all the same.
class TestPortChange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void appliedPortsEndCleanlyOnTakenPort();

private:
    QProcess m_daemon;
};

void TestPortChange::cleanup()
{
    QDBusConnection::disconnectFromPeer(QLatin1String(kPeer));
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
}

void TestPortChange::appliedPortsEndCleanlyOnTakenPort()
{
    // The daemon multicasts: never next to a real network.
    const QString refusal = TaroTestLan::refusalToServe();
    QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), false);
        // Discovery always, and the port mapping's search too: work for the thread.
        settings.setValue(QStringLiteral("server/use.auto.map"), true);
        settings.setValue(QStringLiteral("server/use.pin"), false);
    }
    m_daemon.setProgram(QStringLiteral(PLUME_DAEMON_PATH));
    m_daemon.setArguments({ QStringLiteral("-exec") });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The daemon chooses its own headless platform.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_daemon.setProcessEnvironment(environment);

    for (int run = 0; run < kRuns; ++run) {
        TaroSettings().remove(QStringLiteral("server/dbus"));
        TaroSettings().setValue(QStringLiteral("server/port"), TaroTest::freePort());
        m_daemon.start();
        QVERIFY(m_daemon.waitForStarted(10000));
        // By the clock: QTRY's long wait would outlast the watchdog on a loaded machine.
        QVERIFY(QTest::qWaitFor([] { return connectPeer() && serverStarted(); }, kServingWait));

        for (int change = 0; change < kChanges; ++change) {
            const int port = TaroTest::freePort();
            QCOMPARE(callServer("setServerPort", { port }).arguments().value(0).toBool(), true);
            // The manager's restart: stop not waited for, then start.
            QDBusMessage stop
                = QDBusMessage::createMethodCall(QString(), QLatin1String(kServerPath),
                    QLatin1String(kServerInterface), QStringLiteral("stop"));
            QVERIFY(QDBusConnection(QLatin1String(kPeer)).send(stop));
            QCOMPARE(callServer("start").type(), QDBusMessage::ReplyMessage);
            QTRY_VERIFY_WITH_TIMEOUT(serverStarted(), kListenWait);
            callServer("updateConfig");
        }

        QTcpServer holder; // the port taken first, on every address as the daemon asks
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        QCOMPARE(
            callServer("setServerPort", { int(holder.serverPort()) }).arguments().value(0).toBool(),
            true);
        QDBusMessage stop = QDBusMessage::createMethodCall(QString(), QLatin1String(kServerPath),
            QLatin1String(kServerInterface), QStringLiteral("stop"));
        QVERIFY(QDBusConnection(QLatin1String(kPeer)).send(stop));
        // The answer says not started: the listening is still to come when it is given.
        const QDBusMessage started = callServer("start");
        QVERIFY(
            started.type() != QDBusMessage::ReplyMessage || !started.arguments().value(0).toBool());
        QVERIFY(m_daemon.waitForFinished(kListenWait));
        const QString said = QString::fromLocal8Bit(m_daemon.readAllStandardError());
        QVERIFY2(!said.contains(QLatin1String("AddressSanitizer")), qPrintable(said.right(6000)));
        QCOMPARE(m_daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_daemon.exitCode(), kExitNotListening);
        QVERIFY2(
            said.contains(
                QStringLiteral("E daemon: can't listen on port %1 : ").arg(holder.serverPort())),
            qPrintable(said.right(3000)));
        QDBusConnection::disconnectFromPeer(QLatin1String(kPeer));
    }
}

TARO_TEST_MAIN(TestPortChange)
#include "tst_portchange.moc"

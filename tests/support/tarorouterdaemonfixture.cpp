/*
 * Runs the daemon as a child process next to a fake router and questions it over D-Bus. A test
 * calls startRouter(), then startDaemon(), and then call() or netConfigLines(). The settings file
 * links the two processes: the fixture writes the port and switches into it before the start, and
 * dbusAddress() later reads from it where to connect.
 */
#include "support/tarorouterdaemonfixture.h"

#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QDBusConnection>
#include <QSettings>

namespace {

const char kDataSubfolder[] = "/Olva/Plume Server";
const char kRecordSeparator = '\x1e';
const QString kConnectionName = QStringLiteral("router-daemon");
// A log read on a loaded machine with the sanitizer build.
constexpr int kCallTimeoutMs = 20000;
// The program and its sanitizer runtime load slowly on a loaded machine.
constexpr int kStartTimeoutMs = 10000;
constexpr int kKillTimeoutMs = 5000;

} // namespace

TaroRouterDaemonFixture::TaroRouterDaemonFixture() = default;

TaroRouterDaemonFixture::~TaroRouterDaemonFixture()
{
    killDaemon();
}

QString TaroRouterDaemonFixture::startRouter(const QJsonObject &scenario)
{
    if (!TaroTestLan::isInside())
        return QStringLiteral("the test runs in a LAN of its own");
    const QString refusal = TaroTestLan::refusalToServe();
    if (!refusal.isEmpty())
        return refusal;
    if (!m_router.start(scenario))
        return QStringLiteral("the fake router did not start");
    return QString();
}

QProcessEnvironment TaroRouterDaemonFixture::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PLUME_DATA_ROOT"), m_root.path());
    env.insert(QStringLiteral("PLUME_PIN_URL"), QStringLiteral("http://127.0.0.1:1/"));
    env.insert(QStringLiteral("PLUME_IP_ECHO"), QStringLiteral("127.0.0.1:1"));
    // systemd sets this variable for the processes of a unit; a test run inside one would
    // otherwise pass it on to the daemon.
    env.remove(QStringLiteral("INVOCATION_ID"));
    return env;
}

bool TaroRouterDaemonFixture::startDaemon()
{
    return startDaemon(environment());
}

bool TaroRouterDaemonFixture::startDaemon(const QProcessEnvironment &environment)
{
    if (!m_root.isValid()) {
        qWarning("no data root for the daemon: %s", qPrintable(m_root.errorString()));
        return false;
    }
    m_port = TaroTest::freePort();
    {
        // The scope matters: QSettings writes the file at the latest when it is destroyed, and the
        // daemon must find it complete when it starts.
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("server/port"), m_port);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("server/use.auto.map"), true);
    }
    m_daemon.setProcessEnvironment(environment);
    m_daemon.start(QStringLiteral(PLUME_DAEMON_PATH), { QStringLiteral("-exec") });
    // This shows only that the process runs, not that it listens yet, so a test has to wait for
    // the port or the D-Bus address itself.
    if (!m_daemon.waitForStarted(kStartTimeoutMs)) {
        qWarning("the daemon did not start: %s", qPrintable(m_daemon.errorString()));
        return false;
    }
    return true;
}

void TaroRouterDaemonFixture::killDaemon()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    // On Unix this is SIGKILL, so the daemon does none of its shutdown work. The wait lets the
    // process end before its data folder goes or another start follows.
    m_daemon.kill();
    m_daemon.waitForFinished(kKillTimeoutMs);
}

QString TaroRouterDaemonFixture::dbusAddress()
{
    // An empty result is not kept, so a test can call this repeatedly until the daemon has stored
    // its address.
    if (m_address.isEmpty())
        m_address = TaroTest::settingOf(settingsPath(), QStringLiteral("server/dbus")).toString();
    return m_address;
}

QDBusMessage TaroRouterDaemonFixture::call(const QString &path, const QString &interface,
    const QString &method, const QVariantList &arguments)
{
    // Connections are kept by name, and connecting under a name in use returns the old one. The
    // disconnect below therefore lets each call open a new connection.
    QDBusConnection connection = QDBusConnection::connectToPeer(dbusAddress(), kConnectionName);
    // The service name is empty because a peer connection has no bus that hands out names.
    QDBusMessage message = QDBusMessage::createMethodCall(QString(), path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = connection.call(message, QDBus::Block, kCallTimeoutMs);
    QDBusConnection::disconnectFromPeer(kConnectionName);
    return reply;
}

QStringList TaroRouterDaemonFixture::netConfigLines()
{
    // The argument types form the D-Bus signature, here an unsigned and a signed integer, so the
    // "u" suffix is needed.
    const QDBusMessage reply = call(QStringLiteral("/log"), QStringLiteral("taro.ServerLog"),
        QStringLiteral("getLog"), { 0u, -1 });
    QStringList lines;
    // A failed call gives an empty list, just like a log without matching records.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return lines;
    for (const QByteArray &record : reply.arguments().at(1).toByteArray().split(kRecordSeparator)) {
        // Fields are separated by tabs: the level comes first, the tag third and the message
        // fourth. Level "2" with the message "mapped" becomes "2 mapped"; shorter records are
        // skipped.
        const QList<QByteArray> fields = record.split('\t');
        if (fields.size() >= 4 && fields.at(2) == "net-config")
            lines.append(fields.at(0) + ' ' + QString::fromUtf8(fields.at(3)));
    }
    return lines;
}

QString TaroRouterDaemonFixture::settingsPath() const
{
    return m_root.path() + QLatin1String(kDataSubfolder) + "/settings.ini";
}

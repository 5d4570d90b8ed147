/*
 * Checks LAN discovery from outside the process: the configuration under test runs in one network
 * namespace, and a client in the peer namespace searches, fetches and listens. The first test
 * compares what the peer receives with what the configuration was given, then turns discovery off
 * and expects the byebye. The second starts a private bus and an avahi-daemon for each side and
 * has the peer resolve the registered service. The DNS-SD library name is state of the whole
 * process, so initTestCase() sets a missing library first and the second test puts that name back
 * at its end.
 */
#include "netconfig/taronetconfig.h"
#include "netconfig/taronetconfigautodiscovery.h"
#include "platform/tarodnssd.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// The domain part is upnp-domain-name with its dots turned into hyphens: plume.example.org becomes
// plume-example-org. The word after "device" is upnp-type-name.
const QString kDeviceType = QStringLiteral("urn:plume-example-org:device:PlumeServer:1");
const QString kServiceType = QStringLiteral("urn:plume-example-org:service:ServiceInfo:1");
// Nothing in this file listens on this port; it is announced and then read back by the peer.
constexpr int kServerPort = 8080;

QString clientScript()
{
    // The macro has to expand to a string literal, so that it joins with the path at compile time.
    return QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/ssdpclient.py");
}

// Runs the SSDP client in the peer namespace; its JSON output, or an empty object on failure.
QJsonObject peerClient(const QStringList &arguments)
{
    QString output;
    const bool done = TaroTestLan::run(
        TaroTestLan::peerCommand(QStringList { "python3", clientScript() } + arguments), &output);
    if (!done) {
        // Logged here because the callers get just an empty object and would fail later on a
        // missing field.
        qWarning("ssdp client %s: %s", qPrintable(arguments.join(' ')), qPrintable(output));
        return QJsonObject();
    }
    // Output that is no JSON object gives an empty object too; fields read from it are then empty
    // strings or 0.
    return QJsonDocument::fromJson(output.toUtf8()).object();
}

// An unreadable file gives the same empty array as an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A bus of its own with every name allowed, standing in for the system bus of one machine.
class PrivateBus
{
public:
    // Returns true once the daemon's socket exists, after at most two waits of five seconds. The
    // folder must exist and outlast the bus, as it holds both the configuration and the socket.
    bool start(const QString &dir)
    {
        const QString config = dir + QStringLiteral("/bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // For the folder /tmp/plume-Ab12Cd this is unix:path=/tmp/plume-Ab12Cd/bus, the file the
        // wait below looks for.
        address = QStringLiteral("unix:path=%1/bus").arg(dir);
        file.write(QStringLiteral("<busconfig><type>system</type><listen>%1</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow user=\"*\"/><allow own=\"*\"/>"
                                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                  "</policy></busconfig>")
                       .arg(address)
                       .toUtf8());
        // Closed before the daemon starts, so that the whole configuration is on disk when it is
        // read.
        file.close();
        // With --nofork the daemon stays the direct child of this QProcess, so the kill in the
        // destructor reaches it.
        process.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config });
        // waitForStarted() tells only that the program was launched. The socket appears later, and
        // a client that came sooner could not connect.
        return process.waitForStarted(5000)
            && QTest::qWaitFor([&] { return QFileInfo::exists(dir + "/bus"); }, 5000);
    }
    ~PrivateBus()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString address;
    QProcess process;
};

// An avahi-daemon on `link` talking to `busAddress`; `prefix` runs it in another namespace.
class Avahi
{
public:
    // Returns true when the daemon has reported its startup; on false, log holds what was read of
    // its output.
    bool start(const QStringList &prefix, const QString &dir, const QString &hostName,
        const QString &link, const QString &busAddress)
    {
        const QString config = dir + QStringLiteral("/avahi.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // One link and IPv4 alone: publish-aaaa-on-ipv4=no keeps IPv6 addresses out of the
        // answers, so the peer resolves to the address the test compares.
        file.write(QStringLiteral("[server]\nhost-name=%1\nuse-ipv4=yes\nuse-ipv6=no\n"
                                  "allow-interfaces=%2\nenable-dbus=yes\n"
                                  "[publish]\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n")
                       .arg(hostName, link)
                       .toUtf8());
        file.close();
        // Its pid file and socket have fixed paths: each daemon gets a /run of its own.
        const QString script
            = QStringLiteral("mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                             "exec avahi-daemon --no-drop-root --no-chroot "
                             "--no-rlimits -f %1")
                  .arg(config);
        // env, unshare and the shell's exec each replace themselves with the next program, so
        // terminate() in the destructor reaches the daemon itself. unshare -m keeps the tmpfs on
        // /run out of the mounts that other processes see.
        QStringList command = prefix
            + QStringList { "env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "unshare", "-m", "sh",
                  "-c", script };
        // Merged so that readAll() also returns standard error, whichever channel carries the
        // startup message.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // With an empty prefix the program is env, otherwise the first word of the prefix.
        process.start(command.first(), command.mid(1));
        // The client library registers only with a daemon that has finished starting.
        return process.waitForStarted(5000)
            && QTest::qWaitFor(
                [&] {
                    // Gathered over all polls, because the message may arrive split between two
                    // reads.
                    log += process.readAll();
                    return log.contains("Server startup complete");
                },
                10000);
    }
    ~Avahi()
    {
        // The daemon gets five seconds to shut down in order before it is killed.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    // Filled by start() alone, so a failure message shows the startup output and nothing later.
    QByteArray log;
    QProcess process;
};

} // namespace

// The information device seen from another machine of the LAN.
class TestDiscoveryLan : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void announcesDescribesAnswersAndLeaves();
    void registersWithRealAvahi();
};

void TestDiscoveryLan::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so none of them announces a device or
    // starts a daemon outside the test's LAN.
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    // No DNS-SD daemon here: the device must run on without it.
    TaroDnsSd::setLibraryName(QStringLiteral("libdns_sd-missing.so.1"));
}

// Each step feeds on the one before: the search yields LOCATION and CONTROL, the saved description
// yields the name of the service document, and the byebye check needs a device that is still
// announced when the listener starts.
void TestDiscoveryLan::announcesDescribesAnswersAndLeaves()
{
    TaroRecordingLogger log;
    const TaroTestLan::Lan lan = TaroTestLan::current();
    // The friendly name holds an ampersand and angle brackets, so the description has to escape
    // them.
    const QVariantMap properties { { "upnp-domain-name", "plume.example.org" },
        { "upnp-type-name", "PlumeServer" }, { "upnp-friendly-name", "Plume [Tom & <den>]" },
        { "upnp-model-name", "Plume" }, { "upnp-model-version", "3.6.1" },
        { "upnp-uuid", "uuid:5e1f0c2a-0000-4000-8000-0123456789ab" },
        { "upnp-bonjour-mapping", "PlumeServer=plume" } };
    auto config = std::make_unique<TaroNetConfig>(properties, nullptr);
    // Connected before the start, so that no report can come unseen.
    QSignalSpy updated(config.get(), &TaroNetConfigLink::autoDiscoveryUpdated);
    config->start();
    config->setLocalAddress(lan.ownAddress);
    config->clearDiscoveryServices();
    QVERIFY(config->addDiscoveryService("PlumeServer", "den", kServerPort));
    QVERIFY(config->updateDiscovery(false));
    QVERIFY(updated.wait(10000));
    QVERIFY(log.contains(QStringLiteral("register services completed")));
    // The mapping gives PlumeServer a DNS-SD type, so with a usable library this message would
    // appear, as it does in registersWithRealAvahi(). Its absence shows that the missing library
    // was passed over.
    QVERIFY(!log.messages("net-config").join('\n').contains("register dns-sd service ("));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    // QTemporaryDir opens its folder to the owner alone, but the client has to write the fetched
    // documents there and may run as another user.
    QVERIFY(TaroTestLan::run({ "chmod", "777", out.path() }));
    const QJsonObject found
        = peerClient({ "search", lan.peerAddress.toString(), kDeviceType, out.path() });
    QCOMPARE(found.value("ST").toString(), kDeviceType);
    QCOMPARE(found.value("USN").toString(),
        QStringLiteral("uuid:5e1f0c2a-0000-4000-8000-0123456789ab::") + kDeviceType);
    const QUrl location(found.value("LOCATION").toString());
    QCOMPARE(location.host(), lan.ownAddress.toString());

    // The device serves its documents from memory: neither is a file of the temporary folder.
    QVERIFY(!QFileInfo::exists(QDir::temp().filePath(location.path().mid(1))));
    const QByteArray description = readFile(out.filePath("description.xml"));
    // The first section() keeps what follows the opening tag, the second cuts at the closing tag.
    // Without an opening tag the name is empty.
    const QString scpdName = QString::fromUtf8(description)
                                 .section(QStringLiteral("<SCPDURL>"), 1)
                                 .section(QStringLiteral("</SCPDURL>"), 0, 0);
    QVERIFY(!scpdName.contains('/'));
    // The writer takes string properties, hence the conversion. The name of the service document
    // isn't known beforehand, so the expected text uses the one just received.
    TaroUpnpProperties expectedProperties;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        expectedProperties.insert(it.key(), it.value().toString());
    QCOMPARE(description,
        TaroNetConfigAutoDiscovery::writeDeviceDescription(&expectedProperties, scpdName));
    // Compared with fixed text, since the expectation above comes from the program's own writer.
    QVERIFY(description.contains("<friendlyName>Plume [Tom &amp; &lt;den&gt;]</friendlyName>\n"));
    QCOMPARE(readFile(out.filePath("scpd.xml")), TaroNetConfigAutoDiscovery::serviceDescription());
    QVERIFY(!QFileInfo::exists(QDir::temp().filePath(scpdName)));

    const QString control = found.value("CONTROL").toString();
    const QJsonObject info = peerClient({ "getinfo", control, kServiceType, "PlumeServer" });
    QCOMPARE(info.value("status").toInt(), 200);
    const QJsonObject values = info.value("values").toObject();
    QCOMPARE(values.value("ResultName").toString(), QStringLiteral("den"));
    QCOMPARE(values.value("ResultAddress").toString(), lan.ownAddress.toString());
    QCOMPARE(values.value("ResultPort").toString(), QString::number(kServerPort));
    // An empty name is answered with UPnP's code for invalid arguments, carried in an HTTP 500
    // reply.
    const QJsonObject empty = peerClient({ "getinfo", control, kServiceType, "" });
    QCOMPARE(empty.value("status").toInt(), 500);
    QCOMPARE(empty.value("values").toObject().value("errorCode").toString(), QStringLiteral("402"));
    // This name is well formed but has no registered service, hence a code other than the one for
    // an empty name.
    const QJsonObject other = peerClient({ "getinfo", control, kServiceType, "Other" });
    QCOMPARE(other.value("values").toObject().value("errorCode").toString(), QStringLiteral("600"));

    // Turning discovery off ends the device: byebye.
    QProcess listener;
    // The command list begins with the program, which start() already gets as its first argument;
    // mid(1) drops it.
    listener.start(QStringLiteral("ip"),
        TaroTestLan::peerCommand(
            { "python3", clientScript(), "byebye", lan.peerAddress.toString(), kDeviceType, "10" })
            .mid(1));
    QVERIFY(listener.waitForStarted(5000));
    // A byebye sent before the client listens would be lost, so the device stays up until the
    // client says it is ready.
    QVERIFY(QTest::qWaitFor([&] { return listener.canReadLine(); }, 30000));
    QCOMPARE(listener.readLine().trimmed(), QByteArray("listening"));
    updated.clear();
    config->clearDiscoveryServices();
    QVERIFY(config->updateDiscovery(false));
    QVERIFY(updated.wait(10000));
    // The waits above serve events, which may already have seen the listener end.
    QVERIFY(listener.state() == QProcess::NotRunning || listener.waitForFinished(15000));
    QCOMPARE(listener.exitCode(), 0);
    // The first line was read above, so this is all the rest of the output: exactly one byebye,
    // for the device type.
    QCOMPARE(listener.readAll().trimmed(),
        "byebye uuid:5e1f0c2a-0000-4000-8000-0123456789ab::" + kDeviceType.toUtf8());
    config.reset();
}

void TestDiscoveryLan::registersWithRealAvahi()
{
    TaroRecordingLogger log;
    const TaroTestLan::Lan lan = TaroTestLan::current();
    // Short paths: a bus socket's path must fit a sockaddr_un.
    QTemporaryDir ownDir(QStringLiteral("/tmp/plume-XXXXXX"));
    QTemporaryDir peerDir(QStringLiteral("/tmp/plume-XXXXXX"));
    QVERIFY(ownDir.isValid() && peerDir.isValid());
    // Declared after the folders and before the daemons: destruction runs backwards, so each
    // avahi-daemon ends while its bus still runs, and the folders go last.
    PrivateBus ownBus;
    PrivateBus peerBus;
    QVERIFY(ownBus.start(ownDir.path()));
    QVERIFY(peerBus.start(peerDir.path()));
    Avahi ownAvahi;
    Avahi peerAvahi;
    // The empty prefix keeps this daemon in the test's own namespace; peerCommand({}) yields just
    // the words that enter the peer's.
    QVERIFY2(ownAvahi.start({}, ownDir.path(), "plumeown", lan.ownLink, ownBus.address),
        ownAvahi.log.constData());
    QVERIFY2(peerAvahi.start(TaroTestLan::peerCommand({}), peerDir.path(), "plumepeer",
                 lan.peerLink, peerBus.address),
        peerAvahi.log.constData());

    // The client library finds its daemon through the system bus address.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ownBus.address.toUtf8());
    // Bus address and library name both have to be in place before updateDiscovery() registers the
    // service.
    TaroDnsSd::setLibraryName(QStringLiteral("libdns_sd.so.1"));
    // PlumeServer=plume turns the type into _plume._tcp, the service the peer browses for below.
    const QVariantMap properties { { "upnp-type-name", "PlumeServer" },
        { "upnp-uuid", "uuid:5e1f0c2a-0000-4000-8000-0123456789ac" },
        { "upnp-bonjour-mapping", "PlumeServer=plume" } };
    auto config = std::make_unique<TaroNetConfig>(properties, nullptr);
    QSignalSpy updated(config.get(), &TaroNetConfigLink::autoDiscoveryUpdated);
    config->start();
    config->setLocalAddress(lan.ownAddress);
    QVERIFY(config->addDiscoveryService("PlumeServer", "den", kServerPort));
    QVERIFY(config->updateDiscovery(false));
    QVERIFY(log.contains(QStringLiteral("register dns-sd service (plume : 8080) (den)")));
    QVERIFY(updated.wait(10000));

    // From the other machine: resolved to our address and port.
    QString line;
    QString lastOutput;
    // Each poll runs avahi-browse once: -t ends it after the known entries, -r resolves them and
    // -p prints fields split by semicolons. An announcement takes time to arrive, so a listing
    // without the service is asked for again.
    const bool resolved = QTest::qWaitFor(
        [&] {
            QString output;
            TaroTestLan::run(
                TaroTestLan::peerCommand({ "env", "DBUS_SYSTEM_BUS_ADDRESS=" + peerBus.address,
                    "avahi-browse", "-r", "-t", "-p", "_plume._tcp" }),
                &output);
            lastOutput = output;
            for (const QString &candidate : output.split('\n')) {
                // Lines that begin with = are resolved entries; those with + only name a service
                // and carry no address.
                if (candidate.startsWith('=') && candidate.contains(";_plume._tcp;"))
                    line = candidate;
            }
            return !line.isEmpty();
        },
        20000);
    // What our own daemon lists tells a service that was never registered from one that didn't
    // reach the peer.
    QString ownOutput;
    if (!resolved)
        TaroTestLan::run({ "env", "DBUS_SYSTEM_BUS_ADDRESS=" + ownBus.address, "avahi-browse", "-a",
                             "-t", "-p" },
            &ownOutput);
    QVERIFY2(resolved,
        qPrintable(
            QStringLiteral("avahi-browse resolved no _plume._tcp service: %1\n%2\n%3")
                .arg(lastOutput + "\nown: " + ownOutput, QString::fromLocal8Bit(ownAvahi.log),
                    QString::fromLocal8Bit(peerAvahi.log))));
    // The fields are =, interface, protocol, name, type, domain, host, address, port and text, so
    // counting from 0 the address is 7 and the port 8.
    const QStringList fields = line.split(';');
    QCOMPARE(fields.value(7), lan.ownAddress.toString());
    QCOMPARE(fields.value(8), QString::number(kServerPort));

    // Withdrawn while the daemon still runs and before the library name and bus address change
    // back.
    config->clearDiscoveryServices();
    config->updateDiscovery(false);
    QVERIFY(updated.wait(10000));
    config.reset();
    TaroDnsSd::setLibraryName(QStringLiteral("libdns_sd-missing.so.1"));
    qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TARO_LAN_TEST_MAIN(TestDiscoveryLan)
#include "tst_discoverylan.moc"

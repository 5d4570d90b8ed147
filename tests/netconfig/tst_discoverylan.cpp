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

const QString kDeviceType = QStringLiteral("urn:plume-example-org:device:PlumeServer:1");
const QString kServiceType = QStringLiteral("urn:plume-example-org:service:ServiceInfo:1");
constexpr int kServerPort = 8080;

QString clientScript()
{
    return QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/ssdpclient.py");
}

// Runs the SSDP client in the peer namespace; its JSON output, or an empty object on failure.
QJsonObject peerClient(const QStringList &arguments)
{
    QString output;
    const bool done = TaroTestLan::run(
        TaroTestLan::peerCommand(QStringList { "python3", clientScript() } + arguments), &output);
    if (!done) {
        qWarning("ssdp client %s: %s", qPrintable(arguments.join(' ')), qPrintable(output));
        return QJsonObject();
    }
    return QJsonDocument::fromJson(output.toUtf8()).object();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The information device seen from another machine of the LAN.
class TestDiscoveryLan : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void announcesDescribesAnswersAndLeaves();
};

void TestDiscoveryLan::initTestCase()
{
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    // No DNS-SD daemon here: the device must run on without it.
    TaroDnsSd::setLibraryName(QStringLiteral("libdns_sd-missing.so.1"));
}

void TestDiscoveryLan::announcesDescribesAnswersAndLeaves()
{
    TaroRecordingLogger log;
    const TaroTestLan::Lan lan = TaroTestLan::current();
    const QVariantMap properties { { "upnp-domain-name", "plume.example.org" },
        { "upnp-type-name", "PlumeServer" }, { "upnp-friendly-name", "Plume [Tom & <den>]" },
        { "upnp-model-name", "Plume" }, { "upnp-model-version", "3.6.1" },
        { "upnp-uuid", "uuid:5e1f0c2a-0000-4000-8000-0123456789ab" },
        { "upnp-bonjour-mapping", "PlumeServer=plume" } };
    auto config = std::make_unique<TaroNetConfig>(properties, nullptr);
    QSignalSpy updated(config.get(), &TaroNetConfigLink::autoDiscoveryUpdated);
    config->start();
    config->setLocalAddress(lan.ownAddress);
    config->clearDiscoveryServices();
    QVERIFY(config->addDiscoveryService("PlumeServer", "den", kServerPort));
    QVERIFY(config->updateDiscovery(false));
    QVERIFY(updated.wait(10000));
    QVERIFY(log.contains(QStringLiteral("register services completed")));
    QVERIFY(!log.messages("net-config").join('\n').contains("register dns-sd service ("));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    QVERIFY(TaroTestLan::run({ "chmod", "777", out.path() }));
    const QJsonObject found
        = peerClient({ "search", lan.peerAddress.toString(), kDeviceType, out.path() });
    QCOMPARE(found.value("ST").toString(), kDeviceType);
    QCOMPARE(found.value("USN").toString(),
        QStringLiteral("uuid:5e1f0c2a-0000-4000-8000-0123456789ab::") + kDeviceType);
    const QUrl location(found.value("LOCATION").toString());
    QCOMPARE(location.host(), lan.ownAddress.toString());

    // The files the device serves are the host's temporary files, byte for byte.
    const QString devicePath = QDir::temp().filePath(location.path().mid(1));
    QVERIFY(QFileInfo::exists(devicePath));
    const QByteArray description = readFile(out.filePath("description.xml"));
    QCOMPARE(description, readFile(devicePath));
    const QString scpdName = QString::fromUtf8(description)
                                 .section(QStringLiteral("<SCPDURL>"), 1)
                                 .section(QStringLiteral("</SCPDURL>"), 0, 0);
    QVERIFY(!scpdName.contains('/'));
    TaroUpnpProperties expectedProperties;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        expectedProperties.insert(it.key(), it.value().toString());
    QCOMPARE(description,
        TaroNetConfigAutoDiscovery::writeDeviceDescription(&expectedProperties, scpdName));
    QVERIFY(description.contains("<friendlyName>Plume [Tom &amp; &lt;den&gt;]</friendlyName>\n"));
    QCOMPARE(readFile(out.filePath("scpd.xml")), TaroNetConfigAutoDiscovery::serviceDescription());
    const QString scpdPath = QDir::temp().filePath(scpdName);
    QVERIFY(QFileInfo::exists(scpdPath));

    const QString control = found.value("CONTROL").toString();
    const QJsonObject info = peerClient({ "getinfo", control, kServiceType, "PlumeServer" });
    QCOMPARE(info.value("status").toInt(), 200);
    const QJsonObject values = info.value("values").toObject();
    QCOMPARE(values.value("ResultName").toString(), QStringLiteral("den"));
    QCOMPARE(values.value("ResultAddress").toString(), lan.ownAddress.toString());
    QCOMPARE(values.value("ResultPort").toString(), QString::number(kServerPort));
    const QJsonObject empty = peerClient({ "getinfo", control, kServiceType, "" });
    QCOMPARE(empty.value("status").toInt(), 500);
    QCOMPARE(empty.value("values").toObject().value("errorCode").toString(), QStringLiteral("402"));
    const QJsonObject other = peerClient({ "getinfo", control, kServiceType, "Other" });
    QCOMPARE(other.value("values").toObject().value("errorCode").toString(), QStringLiteral("600"));

    // Turning discovery off ends the device: byebye, and its files are gone.
    QProcess listener;
    listener.start(QStringLiteral("ip"),
        TaroTestLan::peerCommand(
            { "python3", clientScript(), "byebye", lan.peerAddress.toString(), kDeviceType, "10" })
            .mid(1));
    QVERIFY(listener.waitForStarted(5000));
    QVERIFY(QTest::qWaitFor([&] { return listener.canReadLine(); }, 5000));
    QCOMPARE(listener.readLine().trimmed(), QByteArray("listening"));
    updated.clear();
    config->clearDiscoveryServices();
    QVERIFY(config->updateDiscovery(false));
    QVERIFY(updated.wait(10000));
    QVERIFY(listener.waitForFinished(15000));
    QCOMPARE(listener.exitCode(), 0);
    QCOMPARE(listener.readAll().trimmed(),
        "byebye uuid:5e1f0c2a-0000-4000-8000-0123456789ab::" + kDeviceType.toUtf8());
    QVERIFY(!QFileInfo::exists(devicePath));
    QVERIFY(!QFileInfo::exists(scpdPath));
    config.reset();
}

TARO_LAN_TEST_MAIN(TestDiscoveryLan)
#include "tst_discoverylan.moc"

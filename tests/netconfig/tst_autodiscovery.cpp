/*
 * Checks how TaroNetConfigAutoDiscovery announces services through DNS-SD and UPnP: the library
 * calls it makes, the XML documents it writes and its answers to GetInfo. A fake DNS-SD library is
 * loaded by name and writes its calls to a file, which the tests read through calls() and set
 * beside the recorded log messages. In the registration tests addService fills a list, update
 * turns it into registrations, and updateCompleted reports the end, either before update returns
 * or later from the event loop. The call file and the recorder start empty for each test and each
 * table row.
 */
#include "netconfig/taronetconfig.h"
#include "netconfig/taronetconfigautodiscovery.h"
#include "platform/tarodnssd.h"
#include "support/tarorecordinglogger.h"

#include <QtTest>

#include <memory>

namespace {

// The markers are not in the order of printing: arg() takes type, name and port, but the port
// stands before the name. For plume, den and 8080 the message is "register dns-sd service (plume :
// 8080) (den)".
const QString kRegisterLine = QStringLiteral("register dns-sd service (%1 : %3) (%2)");

// The device description expected for `deviceLines` (the elements between deviceType and UDN).
QByteArray expectedDescription(const QByteArray &domain, const QByteArray &type,
    const QByteArrayList &deviceLines, const QByteArray &udn, const QByteArray &scpdName)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
                      "<specVersion>\n<major>1</major>\n<minor>0</minor>\n</specVersion>\n"
                      "<device>\n";
    // The domain goes into three URNs, this one and the two of the service below. It has to be
    // passed in its final form, with hyphens in place of dots.
    text += "<deviceType>urn:" + domain + ":device:" + type + ":1</deviceType>\n";
    // The lines are written in the order given, so a table row has to list them in the order the
    // program writes them.
    for (const QByteArray &line : deviceLines)
        text += line + '\n';
    text += "<UDN>" + udn + "</UDN>\n";
    text += "<serviceList>\n<service>\n";
    text += "<serviceType>urn:" + domain + ":service:ServiceInfo:1</serviceType>\n";
    text += "<serviceId>urn:" + domain + ":serviceId:ServiceInfo</serviceId>\n";
    // This is a bare file name: writesDescription passes the path /tmp/ab12CD.xml and expects
    // ab12CD.xml here.
    text += "<SCPDURL>" + scpdName + "</SCPDURL>\n";
    text += "<controlURL>/control</controlURL>\n<eventSubURL>/eventing</eventSubURL>\n";
    text += "</service>\n</serviceList>\n</device>\n</root>\n";
    return text;
}

// Returns a new map on each call, so a test can change or remove entries without affecting the
// others. The domain is given with dots, which the description turns into hyphens.
TaroUpnpProperties fullProperties()
{
    return {
        { "upnp-domain-name", "plume.example.org" },
        { "upnp-type-name", "PlumeServer" },
        { "upnp-friendly-name", "Plume [den]" },
        { "upnp-manufacturer-name", "Maker" },
        { "upnp-manufacturer-url", "http://maker.example/" },
        { "upnp-model-name", "Plume" },
        { "upnp-model-desc", "Media server" },
        { "upnp-model-version", "3.6.1" },
        { "upnp-uuid", "uuid:0d3c4f5e-1111-2222-3333-444455556666" },
        { "upnp-bonjour-mapping", "PlumeServer=plume" },
    };
}

} // namespace

class TestAutoDiscovery : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void parsesTypeMapping();
    void mapsRegistrationType_data();
    void mapsRegistrationType();
    void registersWithFixedArguments();
    void addServiceMarksChanges_data();
    void addServiceMarksChanges();
    void updateUnchangedCompletesAtOnce();
    void forcedUpdateWithoutEntriesStops();
    void failedRegistrationReleasesReference();
    void runsOnWithoutLibrary();
    void writesDescription_data();
    void writesDescription();
    void keepsNewUdnAcrossStarts();
    void writesServiceDescription();
    void restartLeavesNoFileBehind();
    void answersGetInfo_data();
    void answersGetInfo();

private:
    QStringList calls() const;
    // Holds the call file of the fake library and is deleted with its contents when the test
    // object goes.
    QTemporaryDir m_dir;
    QString m_callLog;
    // Kept by pointer so that init() can replace it; a plain member would collect the messages of
    // all tests.
    std::unique_ptr<TaroRecordingLogger> m_log;
};

void TestAutoDiscovery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_callLog = m_dir.filePath(QStringLiteral("dnssd.log"));
    // The fake library learns from the environment where to write, so the variable is set before a
    // test can cause a call.
    qputenv("FAKE_DNSSD_LOG", m_callLog.toLocal8Bit());
    // FAKE_DNSSD_PATH has to be defined by the build as a string literal, since QStringLiteral
    // works on literals at compile time.
    TaroDnsSd::setLibraryName(QStringLiteral(FAKE_DNSSD_PATH));
}

// QtTest runs this before each test and each table row. It undoes what the previous one may have
// left: recorded calls, the result forced by failedRegistrationReleasesReference and the library
// name set by runsOnWithoutLibrary.
void TestAutoDiscovery::init()
{
    QFile::remove(m_callLog);
    qunsetenv("FAKE_DNSSD_RESULT");
    TaroDnsSd::setLibraryName(QStringLiteral(FAKE_DNSSD_PATH));
    // Destroys the old recorder first. The assignment below would otherwise construct the new one
    // while the old one still exists, and the two would overlap.
    m_log.reset();
    m_log = std::make_unique<TaroRecordingLogger>();
}

void TestAutoDiscovery::cleanupTestCase()
{
    // Without this the last recorder would live on until the test object itself is destroyed,
    // after QtTest has finished.
    m_log.reset();
}

// Returns one line for each library call, in the order they were made. A missing file means that
// the library wrote nothing since init() removed it, so the result is an empty list and not an
// error.
QStringList TestAutoDiscovery::calls() const
{
    QFile file(m_callLog);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    // The text after the last line break is empty; skipping it makes size() the number of calls.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestAutoDiscovery::parsesTypeMapping()
{
    // Only A=x and B=y remain of the mapping below: "=z" has no key, "C" has no equals sign, and
    // the last two pieces are empty.
    const QMap<QString, QString> expected { { "A", "x" }, { "B", "y" } };
    QCOMPARE(
        TaroNetConfigAutoDiscovery::parseTypeMapping(QStringLiteral("A=x|B=y|=z|C||")), expected);
    // For a repeated key the last value counts, and an entry is split at its first equals sign, so
    // "A=2=3" gives the value "2=3".
    QCOMPARE(TaroNetConfigAutoDiscovery::parseTypeMapping(QStringLiteral("A=1|A=2=3")),
        (QMap<QString, QString> { { "A", "2=3" } }));
    QVERIFY(TaroNetConfigAutoDiscovery::parseTypeMapping(QString()).isEmpty());
}

void TestAutoDiscovery::mapsRegistrationType_data()
{
    QTest::addColumn<QString>("mapping");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("registered");

    QTest::newRow("mapped") << "A=x|B=y|=z|C||"
                            << "B"
                            << "_y._tcp";
    QTest::newRow("no equals sign") << "A=x|B=y|=z|C||"
                                    << "C"
                                    << "_C._tcp";
    QTest::newRow("unmapped") << "A=x|B=y|=z|C||"
                              << "D"
                              << "_D._tcp";
    // An empty value still counts as a mapping, so nothing is left between the underscore and the
    // dot. An entry without an equals sign, as in the row for C, is ignored and the type keeps its
    // own name.
    QTest::newRow("empty value") << "A="
                                 << "A"
                                 << "_._tcp";
    QTest::newRow("no mapping") << ""
                                << "PlumeServer"
                                << "_PlumeServer._tcp";
    QTest::newRow("shipped") << "PlumeServer=plume"
                             << "PlumeServer"
                             << "_plume._tcp";
}

void TestAutoDiscovery::mapsRegistrationType()
{
    QFETCH(QString, mapping);
    QFETCH(QString, type);
    QFETCH(QString, registered);
    TaroNetConfigAutoDiscovery discovery(
        nullptr, { { QStringLiteral("upnp-bonjour-mapping"), mapping } });
    discovery.addService(type, QStringLiteral("den"), 8080);
    QVERIFY(discovery.update(false));
    const QStringList made = calls();
    QCOMPARE(made.size(), 1);
    // The spaces around the type make it match as a whole word of the recorded call, not as part
    // of a longer one.
    QVERIFY2(made.first().contains(QStringLiteral(" type=%1 ").arg(registered)),
        qPrintable(made.first()));
    // Removes the leading underscore and the "._tcp" at the end, 6 characters together.
    // "_plume._tcp" has 11, so mid(1, 5) gives "plume"; for "_._tcp" the length is 0 and the name
    // is empty.
    const QString mapped = registered.mid(1, registered.size() - 6);
    QVERIFY(m_log->contains(kRegisterLine.arg(mapped, QStringLiteral("den"), "8080")));
}

void TestAutoDiscovery::registersWithFixedArguments()
{
    TaroNetConfigAutoDiscovery discovery(nullptr, fullProperties());
    discovery.addService(QStringLiteral("PlumeServer"), QStringLiteral("den"), 8080);
    discovery.update(false);
    // 8080 is 0x1f90: the library gets it high byte first.
    QCOMPARE(calls(),
        QStringList { "register flags=0 interface=0 name=(null) type=_plume._tcp domain=(null) "
                      "host=(null) port=1f90 txt=0,(null) callback=set" });
    // The first update also begins by unregistering, although nothing is registered yet. That step
    // shows in the messages only: the calls compared above contain no deallocate.
    QCOMPARE(m_log->messages("net-config").mid(0, 2),
        (QStringList { "unregister dns-sd services", kRegisterLine.arg("plume", "den", "8080") }));

    // The next pass first releases what the last one registered.
    discovery.clearServices();
    discovery.update(false);
    // The list is empty now, so the release is the only new call and no registration follows it.
    QCOMPARE(calls().mid(1), QStringList { "deallocate" });
}

// Each row is added after an entry with type t, name n and port 1. The column changed is the
// expected result of addService and also tells whether the next update has work to do.
void TestAutoDiscovery::addServiceMarksChanges_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("changed");

    QTest::newRow("equal") << "t"
                           << "n" << 1 << false;
    QTest::newRow("other name") << "t"
                                << "m" << 1 << true;
    QTest::newRow("other port") << "t"
                                << "n" << 2 << true;
    QTest::newRow("new type") << "u"
                              << "n" << 1 << true;
    QTest::newRow("type is case-sensitive") << "T"
                                            << "n" << 1 << true;
}

void TestAutoDiscovery::addServiceMarksChanges()
{
    QFETCH(QString, type);
    QFETCH(QString, name);
    QFETCH(int, port);
    QFETCH(bool, changed);
    TaroNetConfigAutoDiscovery discovery(nullptr, TaroUpnpProperties());
    QSignalSpy completed(&discovery, &TaroNetConfigAutoDiscovery::updateCompleted);
    QVERIFY(discovery.addService(QStringLiteral("t"), QStringLiteral("n"), 1));
    discovery.update(false);
    // After a change the completion arrives through the event loop. The first pass has to be over
    // before the second begins, or the counts below would mix the two.
    QTRY_COMPARE(completed.count(), 1);
    // Drops the first registration from the file, so that calls() shows only what the second
    // update causes.
    QFile::remove(m_callLog);

    QCOMPARE(discovery.addService(type, name, port), changed);
    discovery.update(false);
    // An unchanged update completes before it returns and registers nothing.
    QCOMPARE(completed.count(), changed ? 1 : 2);
    // Another name or port replaces the entry for t, which leaves one service to register. The
    // types u and T become a second entry, and both services are registered again. Releases of old
    // registrations are recorded as "deallocate", which the filter leaves out.
    QCOMPARE(
        calls().filter(QStringLiteral("register ")).size(), changed ? (type == "t" ? 1 : 2) : 0);
    QTRY_COMPARE(completed.count(), 2);
    // The lookup has to give the latest values: after the row "other port" the entry for t holds
    // port 2, not 1.
    const auto entry = discovery.findService(type);
    QVERIFY(entry.has_value());
    QCOMPARE(entry->name, name);
    QCOMPARE(entry->port, port);
}

void TestAutoDiscovery::updateUnchangedCompletesAtOnce()
{
    TaroNetConfigAutoDiscovery discovery(nullptr, TaroUpnpProperties());
    QSignalSpy completed(&discovery, &TaroNetConfigAutoDiscovery::updateCompleted);
    // update() without an argument is not forced. Nothing was added since construction, so it
    // reports completion inside the call and leaves the library alone.
    QVERIFY(discovery.update());
    QCOMPARE(completed.count(), 1);
    QVERIFY(m_log->messages("net-config").isEmpty());
    QVERIFY(calls().isEmpty());
    // Clearing an empty list is no change either.
    discovery.clearServices();
    QVERIFY(discovery.update(false));
    QCOMPARE(completed.count(), 2);
    QVERIFY(m_log->messages("net-config").isEmpty());
}

void TestAutoDiscovery::forcedUpdateWithoutEntriesStops()
{
    TaroNetConfigAutoDiscovery discovery(nullptr, TaroUpnpProperties());
    QSignalSpy completed(&discovery, &TaroNetConfigAutoDiscovery::updateCompleted);
    // Forcing makes the same empty list go through a pass: it unregisters, and completion comes
    // later from the event loop, so the count is 0 right after the call and 1 after waiting. With
    // no service to offer, there is no device host.
    QVERIFY(discovery.update(true));
    QCOMPARE(completed.count(), 0);
    QCOMPARE(m_log->messages("net-config"), QStringList { "unregister dns-sd services" });
    QVERIFY(calls().isEmpty());
    QTRY_COMPARE(completed.count(), 1);
    QVERIFY(!discovery.deviceHost());
}

void TestAutoDiscovery::failedRegistrationReleasesReference()
{
    // Makes the fake library report a failed registration; init() removes the variable again
    // before the next test.
    qputenv("FAKE_DNSSD_RESULT", "-65540");
    TaroNetConfigAutoDiscovery discovery(nullptr, fullProperties());
    discovery.addService(QStringLiteral("PlumeServer"), QStringLiteral("den"), 8080);
    discovery.update(false);
    // The two calls are the registration that fails and the release that follows it within the
    // same update.
    QCOMPARE(calls().size(), 2);
    QCOMPARE(calls().last(), QStringLiteral("deallocate"));
    // The caret matters: without it the pattern would also match "unregister dns-sd services",
    // which is logged here as well.
    QCOMPARE(
        m_log->messages("net-config").filter(QRegularExpression("^register dns-sd")).size(), 0);
    // The null reference is not released again.
    discovery.clearServices();
    // Removing an entry is a change, so this update runs another pass that could release
    // something. The count stays at two because the reference was already given up after the
    // failure.
    discovery.update(false);
    QCOMPARE(calls().size(), 2);
}

void TestAutoDiscovery::runsOnWithoutLibrary()
{
    // The directory "missing" is not created inside m_dir, so there is no library to load under
    // this name.
    TaroDnsSd::setLibraryName(m_dir.filePath(QStringLiteral("missing/libdns_sd.so.1")));
    TaroNetConfigAutoDiscovery discovery(nullptr, fullProperties());
    QSignalSpy completed(&discovery, &TaroNetConfigAutoDiscovery::updateCompleted);
    discovery.addService(QStringLiteral("PlumeServer"), QStringLiteral("den"), 8080);
    QVERIFY(discovery.update(false));
    // The UPnP side does not depend on the DNS-SD library: the pass still completes and a device
    // host exists, and only the message about a registration is absent.
    QVERIFY(completed.wait(10000));
    QVERIFY(m_log->messages("net-config").filter(QRegularExpression("^register dns-sd")).isEmpty());
    QVERIFY(m_log->contains(QStringLiteral("unregister dns-sd services")));
    QVERIFY(m_log->contains(QStringLiteral("register services completed")));
    QVERIFY(discovery.deviceHost());
    discovery.update(true);
    // One message comes from the first update and one from the forced one, so the missing library
    // does not stop later passes.
    QCOMPARE(m_log->messages("net-config").filter("unregister dns-sd services").size(), 2);
}

// The column changes is laid over fullProperties(), so a row names only the properties that differ
// from the full set.
void TestAutoDiscovery::writesDescription_data()
{
    QTest::addColumn<TaroUpnpProperties>("changes");
    QTest::addColumn<QByteArray>("domain");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArrayList>("lines");

    const QByteArrayList all { "<friendlyName>Plume [den]</friendlyName>",
        "<manufacturer>Maker</manufacturer>",
        "<manufacturerURL>http://maker.example/</manufacturerURL>",
        "<modelDescription>Media server</modelDescription>", "<modelName>Plume</modelName>",
        "<modelNumber>3.6.1</modelNumber>" };
    QTest::newRow("three-label domain") << TaroUpnpProperties() << QByteArray("plume-example-org")
                                        << QByteArray("PlumeServer") << all;
    // An empty domain is replaced by "upnp-net" in the document, and in the next row an empty type
    // by "Server".
    QTest::newRow("empty domain") << TaroUpnpProperties { { "upnp-domain-name", "" } }
                                  << QByteArray("upnp-net") << QByteArray("PlumeServer") << all;
    QTest::newRow("empty type") << TaroUpnpProperties { { "upnp-type-name", "" } }
                                << QByteArray("plume-example-org") << QByteArray("Server") << all;
    // The full set has neither a model URL nor a serial number, so their elements are missing from
    // the other rows. When given, they follow modelNumber in this order.
    QByteArrayList withUrl = all;
    withUrl << "<modelURL>http://m/</modelURL>"
            << "<serialNumber>7</serialNumber>";
    QTest::newRow("model url and serial")
        << TaroUpnpProperties { { "upnp-model-url", "http://m/" }, { "upnp-model-serial", "7" } }
        << QByteArray("plume-example-org") << QByteArray("PlumeServer") << withUrl;
    // Index 1 is the manufacturer line. An empty manufacturer drops its element altogether, while
    // an empty friendly name, at index 0, keeps an element without content.
    QByteArrayList noMaker = all;
    noMaker.removeAt(1);
    QTest::newRow("empty manufacturer")
        << TaroUpnpProperties { { "upnp-manufacturer-name", "" } }
        << QByteArray("plume-example-org") << QByteArray("PlumeServer") << noMaker;
    QByteArrayList noName = all;
    noName[0] = "<friendlyName></friendlyName>";
    QTest::newRow("empty friendly name")
        << TaroUpnpProperties { { "upnp-friendly-name", "" } } << QByteArray("plume-example-org")
        << QByteArray("PlumeServer") << noName;
    // An ampersand or angle bracket in a property has to be written as an entity, or the document
    // would not parse. Square brackets stay as they are.
    QByteArrayList escaped = all;
    escaped[0] = "<friendlyName>Plume [Tom &amp; Jo &lt;den&gt;]</friendlyName>";
    QTest::newRow("name with & and <")
        << TaroUpnpProperties { { "upnp-friendly-name", "Plume [Tom & Jo <den>]" } }
        << QByteArray("plume-example-org") << QByteArray("PlumeServer") << escaped;
}

void TestAutoDiscovery::writesDescription()
{
    QFETCH(TaroUpnpProperties, changes);
    QFETCH(QByteArray, domain);
    QFETCH(QByteArray, type);
    QFETCH(QByteArrayList, lines);
    TaroUpnpProperties properties = fullProperties();
    // insert() replaces an existing value, so an empty string in changes overrides the full set
    // instead of being passed over.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        properties.insert(it.key(), it.value());
    const QByteArray text = TaroNetConfigAutoDiscovery::writeDeviceDescription(
        &properties, QStringLiteral("/tmp/ab12CD.xml"));
    QCOMPARE(text,
        expectedDescription(
            domain, type, lines, "uuid:0d3c4f5e-1111-2222-3333-444455556666", "ab12CD.xml"));
    // The hyphenated domain is kept for later starts; an empty one is not filled in.
    QCOMPARE(properties.value("upnp-domain-name").toUtf8(),
        domain == "upnp-net" ? QByteArray() : domain);
    // The comparison alone would accept a mistake made in both texts, so the document is also
    // parsed to its end. atEnd() becomes true on an error as well, so the loop ends in either
    // case.
    QXmlStreamReader reader(text);
    while (!reader.atEnd())
        reader.readNext();
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
}

void TestAutoDiscovery::keepsNewUdnAcrossStarts()
{
    // A UDN identifies a device in UPnP, so it has to stay the same between starts. With no
    // upnp-uuid given, the first call makes one and stores it in properties; the second call finds
    // it there and writes the same document.
    TaroUpnpProperties properties = fullProperties();
    properties.remove(QStringLiteral("upnp-uuid"));
    const QByteArray first
        = TaroNetConfigAutoDiscovery::writeDeviceDescription(&properties, QStringLiteral("s.xml"));
    const QString udn = properties.value(QStringLiteral("upnp-uuid"));
    QVERIFY(udn.startsWith(QStringLiteral("uuid:")));
    QVERIFY(first.contains("<UDN>" + udn.toUtf8() + "</UDN>\n"));
    const QByteArray second
        = TaroNetConfigAutoDiscovery::writeDeviceDescription(&properties, QStringLiteral("s.xml"));
    QCOMPARE(second, first);
}

void TestAutoDiscovery::writesServiceDescription()
{
    // Each argument names the state variable that gives its type: ResultPort refers to Port, which
    // is declared as int further down. The names have to agree within this text and with those
    // that answersGetInfo passes.
    const QByteArray expected
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
          "<specVersion>\n<major>1</major>\n<minor>0</minor>\n"
          "</specVersion>\n<actionList>\n<action>\n<name>GetInfo</name>\n"
          "<argumentList>\n"
          "<argument>\n<name>NewType</name>\n<direction>in</direction>\n"
          "<relatedStateVariable>Type</relatedStateVariable>\n</argument>\n"
          "<argument>\n<name>ResultName</name>\n<direction>out</direction>\n"
          "<relatedStateVariable>Name</relatedStateVariable>\n</argument>\n"
          "<argument>\n<name>ResultAddress</name>\n<direction>out</direction>\n"
          "<relatedStateVariable>Address</relatedStateVariable>\n</argument>\n"
          "<argument>\n<name>ResultPort</name>\n<direction>out</direction>\n"
          "<relatedStateVariable>Port</relatedStateVariable>\n</argument>\n"
          "</argumentList>\n</action>\n</actionList>\n<serviceStateTable>\n"
          "<stateVariable sendEvents=\"no\">\n<name>Name</name>\n"
          "<dataType>string</dataType>\n</stateVariable>\n"
          "<stateVariable sendEvents=\"no\">\n<name>Type</name>\n"
          "<dataType>string</dataType>\n</stateVariable>\n"
          "<stateVariable sendEvents=\"no\">\n<name>Port</name>\n"
          "<dataType>int</dataType>\n<defaultValue>0</defaultValue>\n"
          "</stateVariable>\n"
          "<stateVariable sendEvents=\"no\">\n<name>Address</name>\n"
          "<dataType>string</dataType>\n</stateVariable>\n"
          "</serviceStateTable>\n</scpd>\n";
    QCOMPARE(TaroNetConfigAutoDiscovery::serviceDescription(), expected);
}

void TestAutoDiscovery::restartLeavesNoFileBehind()
{
    // The documents are served from memory: no start writes a file a killed daemon could leave.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    // TMPDIR points there for this test only, also when it fails half way.
    const std::unique_ptr<QByteArray, void (*)(QByteArray *)> oldTemporary(
        new QByteArray(qgetenv("TMPDIR")), [](QByteArray *old) {
            // A null array means that the variable was not set before, so it is removed again and
            // not left behind as an empty value.
            if (old->isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", *old);
            delete old;
        });
    // The order of the declarations matters, as locals are destroyed in reverse: discovery goes
    // first, then TMPDIR gets its old value, then the directory is removed.
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    const auto written = [&temporary] {
        // Hidden and system entries are listed too, so a file with a leading dot would also be
        // noticed.
        return QDir(temporary.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    TaroNetConfigAutoDiscovery discovery(nullptr, fullProperties());
    QSignalSpy completed(&discovery, &TaroNetConfigAutoDiscovery::updateCompleted);
    // The slot is called by name, and invokeMethod() returns false if no such method can be
    // invoked. The direct connection runs it before the call returns, so the next line can already
    // look for the completion message.
    QVERIFY(QMetaObject::invokeMethod(&discovery, "start", Qt::DirectConnection));
    QVERIFY(m_log->contains(QStringLiteral("register services completed")));
    // A QPointer becomes null when its object is deleted. That shows below that the second start
    // destroys the first host and does not leave it running beside the new one.
    QPointer<TaroUpnp::DeviceHost> firstHost = discovery.deviceHost();
    QVERIFY(firstHost);
    QCOMPARE(written(), QStringList());

    QVERIFY(QMetaObject::invokeMethod(&discovery, "start", Qt::DirectConnection));
    QVERIFY(firstHost.isNull());
    QVERIFY(discovery.deviceHost());
    QCOMPARE(written(), QStringList());

    QVERIFY(QMetaObject::invokeMethod(&discovery, "stop", Qt::DirectConnection));
    QVERIFY(!discovery.deviceHost());
    QCOMPARE(written(), QStringList());
    // Each of the two starts reports one completion, and so does the stop.
    QCOMPARE(completed.count(), 3);
}

void TestAutoDiscovery::answersGetInfo_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("withOutputs");
    QTest::addColumn<int>("status");

    QTest::newRow("entry type") << "PlumeServer" << true << 200;
    // An empty type or a missing output list gives 402. A type that is well formed but has no
    // entry gives 600, so a caller can tell the two cases apart.
    QTest::newRow("empty type") << "" << true << 402;
    QTest::newRow("no output arguments") << "PlumeServer" << false << 402;
    QTest::newRow("unknown type") << "Other" << true << 600;
}

void TestAutoDiscovery::answersGetInfo()
{
    QFETCH(QString, type);
    QFETCH(bool, withOutputs);
    QFETCH(int, status);
    TaroNetConfig config(QVariantMap(), nullptr);
    // An entry consists of type, name and port, so the address in the answer has to come from
    // here.
    config.setLocalAddress(QHostAddress(QStringLiteral("10.9.8.7")));
    TaroNetConfigAutoDiscovery *discovery = config.autoDiscovery();
    // No update() follows: GetInfo answers from the list of entries, whether or not they have been
    // registered.
    discovery->addService(QStringLiteral("PlumeServer"), QStringLiteral("den"), 8080);
    TaroUpnpModelCreator creator(discovery);
    // The service is made through a clone, so the copy has to carry the discovery object given to
    // the creator. Clone and service belong to the caller, and the unique_ptrs delete them.
    std::unique_ptr<TaroUpnp::DeviceModelCreator> copy(creator.clone());
    std::unique_ptr<TaroUpnp::ServerService> service(
        copy->createService(TaroUpnp::ServiceInfo(), TaroUpnp::ResourceType()));
    const TaroUpnp::ActionInvokes invokes = service->createActionInvokes();
    QVERIFY(invokes.contains(QStringLiteral("GetInfo")));

    TaroUpnp::ActionArgument input(QStringLiteral("NewType"), "Type", "string");
    input.setValue(type);
    TaroUpnp::ActionArguments outputs({ { "ResultName", "Name", "string" },
        { "ResultAddress", "Address", "string" }, { "ResultPort", "Port", "int" } });
    // Calls the action directly, without a network: the function returns the status and writes its
    // results through the pointer to outputs.
    QCOMPARE(invokes.value(QStringLiteral("GetInfo"))(
                 TaroUpnp::ActionArguments({ input }), withOutputs ? &outputs : nullptr),
        status);
    // The results are meaningful for status 200 only. After a failure ResultName still has no
    // value, just as it was constructed above.
    if (status == 200) {
        QCOMPARE(outputs.value("ResultName").toString(), QStringLiteral("den"));
        QCOMPARE(outputs.value("ResultAddress").toString(), QStringLiteral("10.9.8.7"));
        QCOMPARE(outputs.value("ResultPort").toInt(), 8080);
    } else {
        QVERIFY(!outputs.value("ResultName").isValid());
    }
}

// The main function made here creates a QCoreApplication without a GUI; its event loop delivers
// the completions that the tests wait for.
QTEST_GUILESS_MAIN(TestAutoDiscovery)
#include "tst_autodiscovery.moc"

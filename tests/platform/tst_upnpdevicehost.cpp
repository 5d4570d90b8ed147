/*
 * Starts a TaroUpnp::DeviceHost from two XML documents and checks what it sends back over plain
 * TCP. initTestCase writes the documents to m_dir, starts m_host and keeps its port; after that
 * each row of answers sends one request through exchange and looks at the status and a part of the
 * reply. Control requests lead through the host to the objects made by Creator, where EchoService
 * does the work. refusesBadDocuments starts a second host with a damaged description and expects
 * init to fail, but it relies on the s.xml that initTestCase wrote.
 */
#include "platform/taroupnpdevicehost.h"

#include <QtTest>

namespace {

// The test rows depend on this text: answers_data uses its three URLs and its service type, and
// refusesBadDocuments_data replaces the UDN element and "s.xml". If those pieces change here, the
// replacements find nothing and the description stays valid.
const QByteArray kDescription = "<?xml version=\"1.0\"?>\n"
                                "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
                                "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
                                "<device><deviceType>urn:t-net:device:T:1</deviceType>\n"
                                "<friendlyName>t</friendlyName><UDN>uuid:1234</UDN>\n"
                                "<serviceList><service>\n"
                                "<serviceType>urn:t-net:service:S:1</serviceType>\n"
                                "<serviceId>urn:t-net:serviceId:S</serviceId>\n"
                                "<SCPDURL>s.xml</SCPDURL><controlURL>/control</controlURL>\n"
                                "<eventSubURL>/eventing</eventSubURL>\n"
                                "</service></serviceList></device></root>\n";
// Declares the single action Echo with the arguments In and Out; EchoService uses the same three
// names, and they must stay equal.
const QByteArray kScpd = "<?xml version=\"1.0\"?>\n"
                         "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
                         "<actionList><action><name>Echo</name><argumentList>\n"
                         "<argument><name>In</name><direction>in</direction>"
                         "<relatedStateVariable>V</relatedStateVariable></argument>\n"
                         "<argument><name>Out</name><direction>out</direction>"
                         "<relatedStateVariable>V</relatedStateVariable></argument>\n"
                         "</argumentList></action></actionList>\n"
                         "<serviceStateTable><stateVariable sendEvents=\"no\"><name>V</name>"
                         "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>\n";

// Returns In as Out, or ActionInvalidArgs when In is empty, which gives answers_data a simple way
// to provoke a failing action.
class EchoService : public TaroUpnp::ServerService
{
public:
    TaroUpnp::ActionInvokes createActionInvokes() override
    {
        TaroUpnp::ActionInvokes invokes;
        invokes.insert(QStringLiteral("Echo"),
            [](const TaroUpnp::ActionArguments &in, TaroUpnp::ActionArguments *out) {
                const QString text = in.value(QStringLiteral("In")).toString();
                if (text.isEmpty())
                    return int(TaroUpnp::ActionInvalidArgs);
                out->setValue(QStringLiteral("Out"), text);
                return int(TaroUpnp::ActionSuccess);
            });
        return invokes;
    }
};

// Hands out new objects as raw pointers and keeps none of them. The configuration is given a
// temporary Creator, which ends with that statement; clone supplies a copy that can outlive it,
// and as there is no state a fresh object will do.
class Creator : public TaroUpnp::DeviceModelCreator
{
public:
    DeviceModelCreator *clone() const override { return new Creator; }
    TaroUpnp::ServerDevice *createDevice(const TaroUpnp::DeviceInfo &) override
    {
        return new TaroUpnp::ServerDevice;
    }
    TaroUpnp::ServerService *createService(
        const TaroUpnp::ServiceInfo &, const TaroUpnp::ResourceType &) override
    {
        return new EchoService;
    }
};

// The text is pasted into the XML as it is, so the caller must escape it: "a&amp;b" stands for
// a&b.
QByteArray soap(const QByteArray &in)
{
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><u:Echo xmlns:u=\"urn:t-net:service:S:1\"><In>"
        + in + "</In></u:Echo></s:Body></s:Envelope>";
}

} // namespace

// The device host's HTTP side on loopback, with raw requests.
class TestUpnpDeviceHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void answers_data();
    void answers();
    void refusesBadDocuments_data();
    void refusesBadDocuments();

private:
    QByteArray exchange(const QByteArray &request);
    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed before it: the host is gone by the time its documents
    // are deleted.
    std::unique_ptr<TaroUpnp::DeviceHost> m_host;
    quint16 m_port = 0;
};

void TestUpnpDeviceHost::initTestCase()
{
    QFile description(m_dir.filePath("d.xml"));
    QFile scpd(m_dir.filePath("s.xml"));
    QVERIFY(description.open(QIODevice::WriteOnly) && scpd.open(QIODevice::WriteOnly));
    description.write(kDescription);
    scpd.write(kScpd);
    // Both files are closed before init, so that no text is still waiting in a buffer when the
    // host reads them.
    description.close();
    scpd.close();
    TaroUpnp::DeviceConfiguration device;
    // Only the description's path is given; the host finds s.xml beside it through SCPDURL.
    device.setPathToDeviceDescription(description.fileName());
    TaroUpnp::DeviceHostConfiguration configuration;
    configuration.setDeviceModelCreator(Creator());
    configuration.add(device);
    // One address and one device give exactly one location, which the checks below count on.
    configuration.setNetworkAddressesToUse({ QHostAddress::LocalHost });
    m_host = std::make_unique<TaroUpnp::DeviceHost>();
    QVERIFY2(m_host->init(configuration), qPrintable(m_host->errorDescription()));
    QCOMPARE(m_host->locations().size(), 1);
    QCOMPARE(m_host->locations().first().path(), QStringLiteral("/d.xml"));
    m_port = quint16(m_host->locations().first().port());
}

// Sends one request and collects the reply until the host closes the connection or 15 seconds have
// passed. A failed connection gives an empty array, the same as no reply.
QByteArray TestUpnpDeviceHost::exchange(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    // Blocking works here because the system completes a connection to a listening socket before
    // the host accepts it.
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 15000) {
        // qWait keeps this thread's event loop running. m_host was created in this thread too, so
        // a blocking read could hold up the very answer it waits for.
        QTest::qWait(20);
        answer += socket.readAll();
    }
    return answer + socket.readAll();
}

// The status is compared right after "HTTP/1.1 ". An empty "contains" matches any reply, so such
// rows check the status alone.
void TestUpnpDeviceHost::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contains");

    // Stops after "CONTENT-LENGTH: " so that each row can add its own length, the blank line and
    // the body.
    const QByteArray action = "POST /control HTTP/1.1\r\nHOST: x\r\n"
                              "SOAPACTION: \"urn:t-net:service:S:1#Echo\"\r\nCONTENT-LENGTH: ";
    QTest::newRow("description") << QByteArray("GET /d.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
                                 << QByteArray("200") << kDescription;
    QTest::newRow("scpd") << QByteArray("GET /s.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
                          << QByteArray("200") << kScpd;
    QTest::newRow("other file") << QByteArray("GET /../d.xml HTTP/1.1\r\n\r\n") << QByteArray("404")
                                << QByteArray();
    QTest::newRow("action") << action + QByteArray::number(soap("a&amp;b").size()) + "\r\n\r\n"
            + soap("a&amp;b")
                            << QByteArray("200") << QByteArray("<Out>a&amp;b</Out>");
    // The empty In makes EchoService return ActionInvalidArgs, which the client sees as status 500
    // with error code 402 in the body.
    QTest::newRow("action fails") << action + QByteArray::number(soap("").size()) + "\r\n\r\n"
            + soap("") << QByteArray("500")
                                  << QByteArray("<errorCode>402</errorCode>");
    // The header names service type X:1 while the body and the description say S:1.
    QTest::newRow("wrong SOAPACTION")
        << "POST /control HTTP/1.1\r\nSOAPACTION: \"urn:t-net:service:X:1#Echo\"\r\n"
           "CONTENT-LENGTH: "
            + QByteArray::number(soap("a").size()) + "\r\n\r\n" + soap("a")
        << QByteArray("500") << QByteArray("<errorCode>401</errorCode>");
    // No body follows, so the refusal has to come from the announced length of 10,000,000 bytes
    // alone.
    QTest::newRow("body too large") << action + "10000000\r\n\r\n"
                                    << QByteArray("413") << QByteArray();
    QTest::newRow("header too large")
        << "GET /d.xml HTTP/1.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n"
        << QByteArray("431") << QByteArray();
    // The callback lies in an address range reserved for documentation, so events sent there reach
    // no real subscriber.
    QTest::newRow("subscribe") << QByteArray("SUBSCRIBE /eventing HTTP/1.1\r\nNT: upnp:event\r\n"
                                             "CALLBACK: <http://192.0.2.1/>\r\n\r\n")
                               << QByteArray("200") << QByteArray("SID: uuid:");
    // A SUBSCRIBE with a SID and no CALLBACK asks to renew a subscription; this one was not given
    // out by the host.
    QTest::newRow("renew unknown SID")
        << QByteArray("SUBSCRIBE /eventing HTTP/1.1\r\nSID: uuid:nothing\r\n\r\n")
        << QByteArray("412") << QByteArray();
    // The blank line that ends a header is absent, so the request never becomes complete. The
    // empty status tells answers to expect no bytes at all.
    QTest::newRow("unfinished request times out")
        << QByteArray("GET /d.xml HTTP/1.1\r\n") << QByteArray() << QByteArray();
}

void TestUpnpDeviceHost::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contains);
    const QByteArray answer = exchange(request);
    if (status.isEmpty()) {
        QVERIFY(answer.isEmpty());
        return;
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.left(200).constData());
    QVERIFY2(answer.contains(contains), answer.constData());
}

void TestUpnpDeviceHost::refusesBadDocuments_data()
{
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QString>("error");
    // The empty error accepts any wording; the test then asks only that init fails and gives some
    // description.
    QTest::newRow("not XML") << QByteArray("<root><device>") << QString();
    // The replacement works on a copy, as QByteArray::replace changes the array it is called on.
    QTest::newRow("no UDN") << QByteArray(kDescription).replace("<UDN>uuid:1234</UDN>", "")
                            << QStringLiteral("UDN");
    QTest::newRow("SCPD in a folder")
        << QByteArray(kDescription).replace("s.xml", "x/s.xml") << QStringLiteral("SCPDURL");
}

void TestUpnpDeviceHost::refusesBadDocuments()
{
    QFETCH(QByteArray, description);
    QFETCH(QString, error);
    // Placed in the folder that already holds s.xml, so a missing service document can't be the
    // reason for the failure.
    QFile file(m_dir.filePath("bad.xml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(description);
    file.close();
    TaroUpnp::DeviceConfiguration device;
    device.setPathToDeviceDescription(file.fileName());
    TaroUpnp::DeviceHostConfiguration configuration;
    configuration.setDeviceModelCreator(Creator());
    configuration.add(device);
    configuration.setNetworkAddressesToUse({ QHostAddress::LocalHost });
    TaroUpnp::DeviceHost host;
    QVERIFY(!host.init(configuration));
    QVERIFY(!host.errorDescription().isEmpty());
    QVERIFY2(host.errorDescription().contains(error), qPrintable(host.errorDescription()));
}

QTEST_GUILESS_MAIN(TestUpnpDeviceHost)
#include "tst_upnpdevicehost.moc"

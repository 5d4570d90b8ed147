#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>

namespace {

// Answers every path with a body naming it.
class TrivialHandler : public TaroNetHandler
{
public:
    TrivialHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/load/.*")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        ++served;
        sendContent(request, response, "ok " + request->url().path().toUtf8(),
            QStringLiteral("text/plain"), true);
    }
    std::atomic<int> served { 0 };
};

// One kept-alive client driven by the event loop: sends a request, checks the reply, repeats.
class LoadClient : public QObject
{
public:
    LoadClient(int id, int requests, int port)
        : m_id(id)
        , m_requests(requests)
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this] { sendNext(); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { onData(); });
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
            if (m_done < m_requests)
                fail(QStringLiteral("closed after %1 replies").arg(m_done));
        });
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    }
    bool finished() const { return m_done == m_requests || !m_error.isEmpty(); }
    QString error() const { return m_error; }
    int done() const { return m_done; }
    bool sameConnection() const { return m_connects == 1; }

private:
    QByteArray path() const
    {
        return "/load/" + QByteArray::number(m_id) + '/' + QByteArray::number(m_done);
    }
    void sendNext()
    {
        if (m_socket.state() == QAbstractSocket::ConnectedState && m_done == 0)
            ++m_connects;
        m_socket.write("GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    void fail(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("client %1: %2").arg(m_id).arg(message);
        m_socket.abort();
    }
    void onData()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            const int headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = m_buffer.left(headEnd);
            if (!head.startsWith("HTTP/1.1 200 OK\r\n"))
                return fail(QString::fromLatin1(head));
            const int at = head.indexOf("Content-Length: ");
            if (at < 0)
                return fail(QStringLiteral("no length"));
            const int length = head.mid(at + 16, head.indexOf("\r\n", at) - at - 16).toInt();
            if (m_buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray body = m_buffer.mid(headEnd + 4, length);
            m_buffer.remove(0, headEnd + 4 + length);
            if (body != "ok " + path())
                return fail(QStringLiteral("wrong body ") + QString::fromLatin1(body));
            if (++m_done == m_requests) {
                m_socket.disconnectFromHost();
                return;
            }
            sendNext();
        }
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    const int m_id;
    const int m_requests;
    int m_done = 0;
    int m_connects = 0;
    QString m_error;
};

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TaroNetTest::isolateNetwork(); }
    void servesManyKeptAliveClients();
};

void TestLoad::servesManyKeptAliveClients()
{
    const int clientCount = 100;
    const int requestsEach = 50;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    server.registerHandler(handler);
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    QElapsedTimer clock;
    clock.start();
    QList<LoadClient *> clients;
    for (int i = 0; i < clientCount; ++i)
        clients << new LoadClient(i, requestsEach, port);
    const auto allFinished = [&] {
        return std::all_of(
            clients.cbegin(), clients.cend(), [](const LoadClient *c) { return c->finished(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(), 120000);
    const qint64 elapsed = clock.elapsed();

    for (const LoadClient *client : qAsConst(clients)) {
        QVERIFY2(client->error().isEmpty(), qPrintable(client->error()));
        QCOMPARE(client->done(), requestsEach);
        QVERIFY(client->sameConnection());
    }
    QCOMPARE(handler->served.load(), clientCount * requestsEach);
    qDeleteAll(clients);
    qInfo("%d requests on %d connections in %lld ms", clientCount * requestsEach, clientCount,
        elapsed);

    // Every connection ends once its client has gone.
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 20000);
    QVERIFY(TaroNetTest::stopServer(&server));
}

TARO_TEST_MAIN(TestLoad)
#include "tst_load.moc"

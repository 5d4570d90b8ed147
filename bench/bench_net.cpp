// Requests per second and latency of the HTTP server core with a trivial handler, measured
// over many kept-alive connections on 127.0.0.1.
//
//   bench_net [--connections N] [--seconds S] [--threads T] [--limit L]

#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

class TrivialHandler : public TaroNetHandler
{
public:
    TrivialHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/bench")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        sendContent(
            request, response, QByteArrayLiteral("hello"), QStringLiteral("text/plain"), false);
    }
};

// Several connections driven by one thread's event loop; each sends its next request as soon
// as the previous reply is complete, and records the latency of every request.
class Worker : public QObject
{
public:
    Worker(int connections, int port, const std::atomic<bool> *stop)
        : m_stop(stop)
        , m_count(connections)
        , m_port(port)
    {
    }
    // Runs on the worker's own thread, so the sockets are made there.
    void start()
    {
        for (int i = 0; i < m_count; ++i) {
            auto *c = new Connection;
            c->socket = new QTcpSocket(this);
            m_connections.push_back(c);
            connect(c->socket, &QTcpSocket::connected, this, [this, c] { send(c); });
            connect(c->socket, &QTcpSocket::readyRead, this, [this, c] { receive(c); });
            connect(c->socket, &QTcpSocket::disconnected, this, [this] { ++errors; });
            c->socket->connectToHost(QHostAddress::LocalHost, quint16(m_port));
        }
    }
    ~Worker() override { qDeleteAll(m_connections); }

    std::vector<qint64> latencies; // nanoseconds
    int errors = 0;

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        QElapsedTimer sent;
    };

    void send(Connection *c)
    {
        if (m_stop->load()) {
            c->socket->disconnect(this);
            c->socket->disconnectFromHost();
            return;
        }
        c->sent.start();
        c->socket->write("GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    void receive(Connection *c)
    {
        c->buffer += c->socket->readAll();
        const int headEnd = c->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const int at = c->buffer.indexOf("Content-Length: ");
        const int length = at < 0 ? 0 : c->buffer.mid(at + 16, 12).split('\r').first().toInt();
        if (c->buffer.size() < headEnd + 4 + length)
            return;
        latencies.push_back(c->sent.nsecsElapsed());
        if (!c->buffer.startsWith("HTTP/1.1 200"))
            ++errors;
        c->buffer.remove(0, headEnd + 4 + length);
        send(c);
    }

    const std::atomic<bool> *m_stop;
    const int m_count;
    const int m_port;
    std::vector<Connection *> m_connections;
};

double percentile(const std::vector<qint64> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
    return double(sorted[index]) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("connections"), QStringLiteral("kept-alive connections"),
        QStringLiteral("n"), QStringLiteral("100") });
    parser.addOption({ QStringLiteral("seconds"), QStringLiteral("measuring time"),
        QStringLiteral("s"), QStringLiteral("5") });
    parser.addOption({ QStringLiteral("threads"), QStringLiteral("client threads"),
        QStringLiteral("t"), QStringLiteral("2") });
    parser.addOption({ QStringLiteral("limit"), QStringLiteral("server connection limit"),
        QStringLiteral("l"), QStringLiteral("200") });
    parser.process(app);
    const int connections = parser.value(QStringLiteral("connections")).toInt();
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();
    const int threads = qMax(1, parser.value(QStringLiteral("threads")).toInt());
    const int limit = parser.value(QStringLiteral("limit")).toInt();

    // The benchmark measures the server alone: its address probe stays on this machine.
    TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), 1, 1000);
    TaroNetServer server(0, limit);
    server.registerHandler(QSharedPointer<TrivialHandler>::create());
    int port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    QString startError = QStringLiteral("timed out");
    QEventLoop waitStart;
    QObject::connect(&server, &TaroNetServer::serverStarted, &waitStart, [&](const QString &err) {
        startError = err;
        waitStart.quit();
    });
    QTimer::singleShot(10000, &waitStart, &QEventLoop::quit);
    server.start(port, QHostAddress::LocalHost);
    waitStart.exec();
    if (!startError.isEmpty()) {
        std::fprintf(stderr, "server did not start: %s\n", qPrintable(startError));
        return 1;
    }

    std::atomic<bool> stop { false };
    std::vector<QThread *> clientThreads;
    std::vector<Worker *> workers;
    for (int t = 0; t < threads; ++t) {
        const int share = connections / threads + (t < connections % threads ? 1 : 0);
        auto *thread = new QThread;
        auto *worker = new Worker(share, port, &stop);
        worker->moveToThread(thread);
        clientThreads.push_back(thread);
        workers.push_back(worker);
    }
    QElapsedTimer clock;
    clock.start();
    for (size_t t = 0; t < workers.size(); ++t) {
        clientThreads[t]->start();
        Worker *worker = workers[t];
        QMetaObject::invokeMethod(
            worker, [worker] { worker->start(); }, Qt::QueuedConnection);
    }
    QThread::sleep(static_cast<unsigned long>(seconds));
    stop = true;
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    std::vector<qint64> all;
    int errors = 0;
    for (size_t t = 0; t < workers.size(); ++t) {
        clientThreads[t]->quit();
        clientThreads[t]->wait();
        all.insert(all.end(), workers[t]->latencies.begin(), workers[t]->latencies.end());
        errors += workers[t]->errors;
        delete workers[t];
        delete clientThreads[t];
    }
    std::sort(all.begin(), all.end());
    std::printf("connections %d, server limit %d (%d threads), client threads %d\n", connections,
        limit, limit / 2, threads);
    std::printf("requests %zu in %.2f s: %.0f requests/s, %d errors\n", all.size(), elapsed,
        double(all.size()) / elapsed, errors);
    std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", percentile(all, 0.5),
        percentile(all, 0.9), percentile(all, 0.99), all.empty() ? 0.0 : double(all.back()) / 1e6);
    return 0;
}

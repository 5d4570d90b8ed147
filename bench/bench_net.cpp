// Requests per second and latency of the HTTP server core, measured over many kept-alive
// connections on 127.0.0.1, with a trivial handler, with the stream server's index page, or
// with the "hello" command (two private-key operations each: the magic token opened, the
// handshake key sealed).
// With --url the same client measures an outside server too, in rounds interleaved with ours,
// so both run under the same load on the machine.
//
//   bench_net [--connections N] [--seconds S] [--threads T] [--limit L] [--index | --hello]
//             [--url http://127.0.0.1:PORT/PATH] [--rounds R] [--write-page FILE]
//
// --write-page saves the index page as the daemon sends it, for the outside server to serve.

#include "core/taroconfig.h"
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "net/tarostreamserver.h"
#include "proc/taroprochello.h"
#include "proc/taroprockeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Time a server gets to start listening.
const int kStartWait = 10000;
// A head larger than this without its end is a broken answer, not one still arriving.
const int kMaxHeadBytes = 65536;

class TrivialHandler : public TaroNetHandler
{
public:
    // The pattern is the path main() asks for when neither the index page nor the hello command is
    // chosen.
    TrivialHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/bench")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Five fixed bytes keep the handler's own work negligible, so the figures show the cost of
        // the server core.
        sendContent(
            request, response, QByteArrayLiteral("hello"), QStringLiteral("text/plain"), false);
    }
};

// Where the requests go and what they ask for.
struct Target
{
    // Printed padded to eight columns, which keeps the rows of the two servers aligned.
    QString name;
    QHostAddress host;
    quint16 port = 0;
    // The complete bytes of one request, built once and written unchanged for every request of a
    // run.
    QByteArray request;
};

// The length of the whole answer at the start of `buffer` (head, then a body framed by a
// length or by chunks), 0 while it is incomplete, -1 when it cannot be read.
int answerLength(const QByteArray &buffer, QByteArray *body)
{
    // Nothing is decided before the blank line that ends the head has arrived, unless the buffer
    // has already outgrown the head limit.
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return buffer.size() > kMaxHeadBytes ? -1 : 0;
    // The cut keeps the line break of the last header line, so a search that includes both
    // surrounding breaks also finds a field in last place. Lower case is needed because field
    // names may come in any case.
    const QByteArray head = buffer.left(headEnd + 2).toLower();
    // From here on `at` is the offset of the next unread body byte, just past the four bytes of
    // the blank line.
    int at = headEnd + 4;
    if (head.contains("\r\ntransfer-encoding: chunked\r\n")) {
        QByteArray collected;
        for (;;) {
            // Each pass reads one size line, then its data. With the body
            // "5\r\nhello\r\n0\r\n\r\n", counted from its start, the first pass reads size 5,
            // needs 10 bytes and moves to 10; the second reads size 0, moves to 13 and ends the
            // answer at 15.
            const int lineEnd = buffer.indexOf("\r\n", at);
            if (lineEnd < 0)
                return 0;
            bool ok = false;
            // Chunk sizes are hexadecimal, so "10" stands for 16 bytes of data.
            const int size = buffer.mid(at, lineEnd - at).toInt(&ok, 16);
            if (!ok || size < 0)
                return -1;
            at = lineEnd + 2;
            // The zero chunk is followed by one more line break, which belongs to this answer. It
            // must be counted, or the next answer on the connection would begin with two stray
            // bytes.
            if (size == 0) {
                if (buffer.size() < at + 2)
                    return 0;
                // The caller's body is written only once the answer is whole, so a partial answer
                // leaves it untouched.
                if (body)
                    *body = collected;
                return at + 2;
            }
            // The data and its closing line break must both be there before the chunk is taken.
            // Otherwise the caller comes back with more bytes and the walk starts again from the
            // head.
            if (buffer.size() < at + size + 2)
                return 0;
            if (body)
                collected += buffer.mid(at, size);
            at += size + 2;
        }
    }
    // The searched text is 18 characters long, so the number starts at field + 18 and runs to the
    // next carriage return. An answer without the field counts as having an empty body and ends
    // with its head.
    const int field = head.indexOf("\r\ncontent-length: ");
    const int length = field < 0 ? 0 : head.mid(field + 18).split('\r').first().trimmed().toInt();
    if (buffer.size() < at + length)
        return 0;
    if (body)
        *body = buffer.mid(at, length);
    return at + length;
}

// Several connections driven by one thread's event loop; each sends its next request as soon
// as the previous answer is complete, and records the latency of every request. A connection
// the server closed counts as an error and is opened again, as load tools do.
class Worker : public QObject
{
public:
    // The flag is shared by all workers and only pointed to, so it must outlive them; measure()
    // keeps it in its own frame and deletes the workers before returning. The target is copied.
    Worker(int connections, const Target &target, const std::atomic<bool> *stop)
        : m_stop(stop)
        , m_count(connections)
        , m_target(target)
    {
    }
    // Runs on the worker's own thread, so the sockets are made there.
    void start()
    {
        for (int i = 0; i < m_count; ++i) {
            auto *c = new Connection;
            c->socket = new QTcpSocket(this);
            m_connections.push_back(c);
            // The worker is the context object of all three connections, so the handlers run on
            // its thread and send() can cut them off together by disconnecting the socket from it.
            connect(c->socket, &QTcpSocket::connected, this, [this, c] { send(c); });
            connect(c->socket, &QTcpSocket::readyRead, this, [this, c] { receive(c); });
            connect(c->socket, &QTcpSocket::disconnected, this, [this, c] { reopen(c); });
            c->socket->connectToHost(m_target.host, m_target.port);
        }
    }
    // Only the records are freed here. The sockets are children of the worker and go with
    // QObject's own destructor.
    ~Worker() override { qDeleteAll(m_connections); }

    // Also tells whether an answer has been recorded yet: while it is empty, receive() still
    // collects the body. measure() reads it, like the two fields below, only after the thread has
    // ended.
    std::vector<qint64> latencies; // nanoseconds
    // Counts unreadable answers, answers with a status other than 200, and connections lost before
    // the stop.
    int errors = 0;
    QByteArray firstBody;

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        // Restarted for every request; one timer is enough because a connection has at most one
        // request under way.
        QElapsedTimer sent;
    };

    void send(Connection *c)
    {
        // The flag is looked at between requests, so a connection closes after a whole answer. The
        // signals are detached first, so that this intended close does not reach reopen().
        if (m_stop->load()) {
            c->socket->disconnect(this);
            c->socket->disconnectFromHost();
            return;
        }
        // Started just before the write, so a latency covers sending, serving and receiving up to
        // the last byte, but not the connecting.
        c->sent.start();
        c->socket->write(m_target.request);
    }
    void receive(Connection *c)
    {
        c->buffer += c->socket->readAll();
        QByteArray body;
        // The body is copied only until the first latency is recorded. After that a null pointer
        // spares the client the copying, which would otherwise weigh on the measured rate.
        const int length = answerLength(c->buffer, latencies.empty() ? &body : nullptr);
        // The bytes stay in the buffer, and the next readyRead tries again with more of them.
        if (length == 0)
            return;
        if (length < 0) {
            ++errors;
            // There is no way to find where the next answer would start, so the connection is
            // dropped. Its disconnected signal leads to reopen(), which begins with an empty
            // buffer.
            c->socket->abort();
            return;
        }
        if (latencies.empty())
            firstBody = body;
        // Recorded for every whole answer, whatever its status, so an error answer counts in the
        // rate as well as in the errors.
        latencies.push_back(c->sent.nsecsElapsed());
        // The status line has to be looked at before the answer is removed from the buffer below.
        if (!c->buffer.startsWith("HTTP/1.1 200"))
            ++errors;
        c->buffer.remove(0, length);
        // The next request leaves only now, so the number of connections is also the highest
        // number of requests under way at once.
        send(c);
    }
    void reopen(Connection *c)
    {
        // A connection that closes after the stop is part of the ending, neither an error nor a
        // reason to connect again.
        if (m_stop->load())
            return;
        ++errors;
        // The remains of a cut answer must not be put in front of the first answer of the new
        // connection, whose connected signal calls send() again.
        c->buffer.clear();
        c->socket->connectToHost(m_target.host, m_target.port);
    }

    const std::atomic<bool> *m_stop;
    const int m_count;
    const Target m_target;
    std::vector<Connection *> m_connections;
};

// One round's figures over all workers; the latencies are in nanoseconds and sorted ascending, as
// print() and percentile() need them.
struct Result
{
    double rate = 0;
    // In a round against the outside server this holds the client's share and whatever our idle
    // server uses, not the outside server's own work.
    double cpuPerRequest = 0; // ms of the whole process (server and client), steadier under load
    int errors = 0;
    std::vector<qint64> latencies;
    QByteArray firstBody;
};

// The clock adds up the time of all threads, so two threads busy for one second advance it by two.
double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Takes nanoseconds in ascending order and returns milliseconds, 0 for no samples. With 10 samples
// and p 0.99 the index is 9, the largest; with 100 samples and p 0.5 it is 50. The cap keeps p = 1
// inside the vector.
double percentile(const std::vector<qint64> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
    return double(sorted[index]) / 1e6;
}

// Runs one round and blocks until it is over. `threads` must be at least 1, as the connections are
// divided by it.
Result measure(const Target &target, int connections, int threads, int seconds)
{
    std::atomic<bool> stop { false };
    std::vector<QThread *> clientThreads;
    std::vector<Worker *> workers;
    for (int t = 0; t < threads; ++t) {
        // The remainder goes to the first threads, one each: 100 connections on 3 threads become
        // 34, 33 and 33.
        const int share = connections / threads + (t < connections % threads ? 1 : 0);
        auto *thread = new QThread;
        auto *worker = new Worker(share, target, &stop);
        // Done before the thread starts. The worker has no parent, since Qt refuses to move an
        // object that has one.
        worker->moveToThread(thread);
        clientThreads.push_back(thread);
        workers.push_back(worker);
    }
    QElapsedTimer clock;
    // Started before the threads, so opening the connections is part of both the elapsed and the
    // processor time.
    clock.start();
    const double cpuStart = processCpuSeconds();
    for (size_t t = 0; t < workers.size(); ++t) {
        clientThreads[t]->start();
        Worker *worker = workers[t];
        // Queued, so that start() runs in the worker's thread once its event loop is up; a direct
        // call would make the sockets on this thread.
        QMetaObject::invokeMethod(
            worker, [worker] { worker->start(); }, Qt::QueuedConnection);
    }
    // This thread's event loop stands still meanwhile, so nothing that must answer during the
    // round may depend on it.
    QThread::sleep(static_cast<unsigned long>(seconds));
    stop = true;
    // Both clocks are read right after the stop, before the threads are wound up, so that the
    // waiting below does not lower the rate.
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuStart;
    Result result;
    for (size_t t = 0; t < workers.size(); ++t) {
        // Once wait() returns, no code of the worker runs any more, so its results can be read
        // without a lock and the worker deleted from this thread.
        clientThreads[t]->quit();
        clientThreads[t]->wait();
        result.latencies.insert(
            result.latencies.end(), workers[t]->latencies.begin(), workers[t]->latencies.end());
        result.errors += workers[t]->errors;
        if (result.firstBody.isEmpty())
            result.firstBody = workers[t]->firstBody;
        delete workers[t];
        delete clientThreads[t];
    }
    std::sort(result.latencies.begin(), result.latencies.end());
    result.rate = double(result.latencies.size()) / elapsed;
    // Seconds become milliseconds per answer: 2 s of processor time over 10000 answers gives 0.2
    // ms.
    result.cpuPerRequest
        = result.latencies.empty() ? 0 : cpu * 1e3 / double(result.latencies.size());
    return result;
}

void print(const Target &target, const Result &result)
{
    const std::vector<qint64> &all = result.latencies;
    std::printf("%-8s %9.0f requests/s, %d errors, cpu %.3f ms/request; latency ms p50 %.3f "
                "p90 %.3f p99 %.3f max %.3f\n",
        qPrintable(target.name), result.rate, result.errors, result.cpuPerRequest,
        percentile(all, 0.5), percentile(all, 0.9), percentile(all, 0.99),
        all.empty() ? 0.0 : double(all.back()) / 1e6);
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 3 for 1, 2, 3, 4.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool startServer(TaroNetServer *server, int *port)
{
    {
        // Port 0 lets the system pick a free port. The block ends before the server starts, which
        // closes the probe and releases the port.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        *port = probe.serverPort();
    }
    // Stays in place unless the signal replaces it, so running into the time limit reads as an
    // error; an empty text from the server means success.
    QString startError = QStringLiteral("timed out");
    QEventLoop waitStart;
    // Connected before start() so that the signal cannot be missed. The local loop is the context,
    // which ends the connection before the captured variables are gone.
    QObject::connect(server, &TaroNetServer::serverStarted, &waitStart, [&](const QString &err) {
        startError = err;
        waitStart.quit();
    });
    QTimer::singleShot(kStartWait, &waitStart, &QEventLoop::quit);
    server->start(*port, QHostAddress::LocalHost);
    waitStart.exec();
    if (!startError.isEmpty()) {
        std::fprintf(stderr, "server did not start: %s\n", qPrintable(startError));
        return false;
    }
    return true;
}

QByteArray getRequest(const QByteArray &path, const QByteArray &host)
{
    // HTTP/1.1 keeps a connection open unless told otherwise, so no further header is needed for
    // the reuse that Worker relies on.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The client's "hello" command, its magic token sealed with the daemon's public key. The token's
// age is not checked, so one request serves the whole run.
QByteArray helloRequest(const QByteArray &host)
{
    TaroRsaKey daemonKey;
    daemonKey.loadPublicKey(TaroUserRegistry::privateKeyText());
    QVariantMap map;
    map.insert(TaroProc::kKeyAction, TaroProc::kActionHello);
    map.insert(TaroProc::kKeyIgnoreProtocolVersion, true);
    map.insert(TaroProc::kKeyMagic, daemonKey.makeMagicToken(TaroProc::kActionHello));
    // Serialised first, because the header has to give its exact size in bytes.
    const QByteArray body = TaroJson::toJson(map);
    return "POST /proc/hello HTTP/1.1\r\nHost: " + host
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// One answer's body, fetched on a connection of its own; false when none came.
bool fetchBody(const Target &target, QByteArray *body)
{
    // Uses the blocking calls of the socket, so no event loop is needed. The time limit applies to
    // each wait, not to the whole fetch.
    QTcpSocket socket;
    socket.connectToHost(target.host, target.port);
    if (!socket.waitForConnected(kStartWait)) {
        std::fprintf(stderr, "no connection: %s\n", qPrintable(socket.errorString()));
        return false;
    }
    socket.write(target.request);
    QByteArray buffer;
    while (socket.waitForReadyRead(kStartWait)) {
        buffer += socket.readAll();
        const int length = answerLength(buffer, body);
        // An answer with another status gives false without a message, but its body has been
        // handed over, which lets main() print what a failed hello returned.
        if (length > 0)
            return buffer.startsWith("HTTP/1.1 200");
        if (length < 0)
            break;
    }
    std::fprintf(stderr, "no whole answer: %s\n", qPrintable(socket.errorString()));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("connections"), QStringLiteral("kept-alive connections"),
        QStringLiteral("n"), QStringLiteral("100") });
    parser.addOption({ QStringLiteral("seconds"), QStringLiteral("measuring time of a round"),
        QStringLiteral("s"), QStringLiteral("5") });
    parser.addOption({ QStringLiteral("threads"), QStringLiteral("client threads"),
        QStringLiteral("t"), QStringLiteral("2") });
    parser.addOption({ QStringLiteral("limit"), QStringLiteral("server connection limit"),
        QStringLiteral("l"), QStringLiteral("200") });
    parser.addOption({ QStringLiteral("index"),
        QStringLiteral("ask the stream server for its index page (GET /)") });
    parser.addOption({ QStringLiteral("hello"),
        QStringLiteral("send the \"hello\" command (POST /proc/hello)") });
    parser.addOption({ QStringLiteral("url"),
        QStringLiteral("also measure the outside server at this http URL"), QStringLiteral("url") });
    parser.addOption({ QStringLiteral("rounds"),
        QStringLiteral("rounds, each measuring ours then the outside server"), QStringLiteral("r"),
        QStringLiteral("3") });
    parser.addOption({ QStringLiteral("write-page"),
        QStringLiteral("write the index page to this file and end"), QStringLiteral("file") });
    parser.process(app);
    const int connections = parser.value(QStringLiteral("connections")).toInt();
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();
    // Text that is not a number becomes 0 and is raised to 1, as measure() divides by it.
    const int threads = qMax(1, parser.value(QStringLiteral("threads")).toInt());
    const int limit = parser.value(QStringLiteral("limit")).toInt();
    const QString pageFile = parser.value(QStringLiteral("write-page"));
    // Saving the page needs the stream server, so it implies the index mode, which in turn wins
    // over hello.
    const bool index = parser.isSet(QStringLiteral("index")) || !pageFile.isEmpty();
    const bool hello = parser.isSet(QStringLiteral("hello")) && !index;
    const bool outside = parser.isSet(QStringLiteral("url"));
    const int rounds = outside ? qMax(1, parser.value(QStringLiteral("rounds")).toInt()) : 1;

    Target theirs;
    if (outside) {
        const QUrl url(parser.value(QStringLiteral("url")));
        theirs.name = QStringLiteral("outside");
        // Only a literal address is parsed here and no name is looked up, so "localhost" gives a
        // null address and is refused below.
        theirs.host = QHostAddress(url.host());
        theirs.port = quint16(url.port(80));
        if (url.scheme() != QLatin1String("http") || theirs.host.isNull()) {
            std::fprintf(stderr, "not an http URL with a numeric host: %s\n",
                qPrintable(url.toString()));
            return 1;
        }
        // A URL may end after its host, but the request line needs a path.
        QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (url.hasQuery())
            path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
        theirs.request = getRequest(path, url.authority(QUrl::FullyEncoded).toUtf8());
    }

    // The benchmark measures the server alone: its address probe stays on this machine.
    TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), 1, 1000);
    std::unique_ptr<TaroNetServer> server;
    if (index) {
        server.reset(new TaroStreamServer(0, limit));
        server->setServerVersion(TaroConfig::appVersionText(false)); // as the daemon says it
    } else {
        server.reset(new TaroNetServer(0, limit));
        server->registerHandler(QSharedPointer<TrivialHandler>::create());
        if (hello)
            server->registerHandler(QSharedPointer<TaroProcHello>::create(
                QRegularExpression(QStringLiteral("/proc/hello")), nullptr));
    }
    // Every client of the benchmark comes from this one host.
    server->loop()->setAddressLimit(qMax(connections, limit));
    int port = 0;
    if (!startServer(server.get(), &port))
        return 1;
    Target ours;
    ours.name = QStringLiteral("ours");
    ours.host = QHostAddress::LocalHost;
    ours.port = quint16(port);
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    // The Host header carries the port just found, which is why the request is built only after
    // the server has started.
    ours.request = hello ? helloRequest(host) : getRequest(index ? "/" : "/bench", host);
    if (hello) {
        // Measured only when the command succeeds: a token in the answer, no error.
        QByteArray answer;
        const bool fetched = fetchBody(ours, &answer);
        bool ok = false;
        const QVariantMap parsed = TaroJson::fromJson(answer, &ok).toMap();
        if (!fetched || !ok || parsed.contains(TaroProc::kKeyError)
            || !parsed.contains(TaroProc::kKeyToken)) {
            std::fprintf(stderr, "hello failed: %s\n", answer.constData());
            return 1;
        }
    }
    // This mode fetches the page once, writes it and ends without measuring. A short write counts
    // as a failure too, so a truncated page is not taken for a good one.
    if (!pageFile.isEmpty()) {
        QByteArray page;
        QFile file(pageFile);
        if (!fetchBody(ours, &page))
            return 1;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(page) != page.size()) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(pageFile),
                qPrintable(file.errorString()));
            return 1;
        }
        return 0;
    }

    std::printf("connections %d, server limit %d (%d threads), client threads %d, %d s a round\n",
        connections, limit, limit / 2, threads, seconds);
    std::vector<double> ourRates;
    std::vector<double> theirRates;
    int ourErrors = 0;
    int theirErrors = 0;
    QByteArray ourBody;
    QByteArray theirBody;
    for (int round = 0; round < rounds; ++round) {
        const Result mine = measure(ours, connections, threads, seconds);
        print(ours, mine);
        ourRates.push_back(mine.rate);
        ourErrors += mine.errors;
        // Keeps the first body that is not empty, for the comparison with the outside server's at
        // the end.
        if (ourBody.isEmpty())
            ourBody = mine.firstBody;
        if (!outside)
            break;
        const Result other = measure(theirs, connections, threads, seconds);
        print(theirs, other);
        theirRates.push_back(other.rate);
        theirErrors += other.errors;
        if (theirBody.isEmpty())
            theirBody = other.firstBody;
    }
    if (outside) {
        // Works on a copy. front() and back() need at least one value, which holds because an
        // outside run has at least one round.
        const auto range = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return QStringLiteral("min %1 median %2 max %3")
                .arg(v.front(), 0, 'f', 0)
                .arg(median(v), 0, 'f', 0)
                .arg(v.back(), 0, 'f', 0);
        };
        std::printf("ours    requests/s %s, %d errors\n", qPrintable(range(ourRates)), ourErrors);
        std::printf("outside requests/s %s, %d errors\n", qPrintable(range(theirRates)),
            theirErrors);
        // Above 1 ours is faster: 30000 against 20000 gives 1.50. The floor of 1 avoids dividing
        // by zero when the outside server answered nothing. The body comparison shows whether both
        // sent the same content, without which the ratio says little.
        std::printf("ratio of medians %.2f; same body bytes: %s (%d and %d bytes)\n",
            median(ourRates) / qMax(1.0, median(theirRates)), ourBody == theirBody ? "yes" : "no",
            ourBody.size(), theirBody.size());
    }
    return 0;
}

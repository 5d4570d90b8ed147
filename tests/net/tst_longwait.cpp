#include "core/tarocancelscope.h"
#include "core/tarolongwait.h"
#include "core/taroownerscope.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "support/taronetloadclient.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QMutex>
#include <QScopeGuard>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

using TaroNetTest::RawClient;
using TaroNetTest::Reply;
using TaroNetTest::timeFreshRequest;

namespace {

// Waits in a long wait (as a request waiting for a vetting child does) until released or its
// client leaves; notes whom the server said it works for.
class LongWaitHandler : public TaroNetHandler
{
public:
    LongWaitHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/wait/.*")))
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        {
            QMutexLocker lock(&mutex);
            owners << TaroOwnerScope::current();
        }
        {
            const TaroLongWait wait;
            ++entered;
            while (!released.load() && !TaroCancelScope::isCancelled())
                QThread::msleep(2);
        }
        ++left;
        response->write(QByteArray("waited"));
    }
    std::atomic<int> entered { 0 };
    std::atomic<int> left { 0 };
    std::atomic<bool> released { false };
    QMutex mutex;
    QStringList owners; // guarded by mutex
};

class TrivialHandler : public TaroNetHandler
{
public:
    TrivialHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/load/.*")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        sendContent(request, response, "ok " + request->url().path().toUtf8(),
            QStringLiteral("text/plain"), false);
    }
};

const QByteArray kFreshRequest("GET /load/fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
const QByteArray kFreshBody("ok /load/fresh");
// A fresh request beside waits that take no thread is answered at once; room for a sanitizer
// build on a busy machine.
const int kFreshLimit = 5000;

// Long waits sent from the given addresses, one connection each.
class Waiters
{
public:
    bool send(const QList<QHostAddress> &from, int port)
    {
        for (int i = 0; i < from.size(); ++i) {
            m_clients.emplace_back(std::make_unique<RawClient>());
            RawClient &client = *m_clients.back();
            if (!client.socket().bind(from.at(i)) || !client.connectTo(port)
                || !client.send(
                    "GET /wait/" + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                return false;
        }
        return true;
    }
    // Every wait answered "waited".
    QString readAll()
    {
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Reply reply;
            if (!m_clients[i]->readReply(&reply, 30000))
                return QStringLiteral("wait %1: no answer").arg(i);
            if (reply.status != 200 || reply.body != "waited")
                return QStringLiteral("wait %1: %2").arg(i).arg(QString::fromLatin1(reply.raw));
        }
        return QString();
    }
    std::vector<std::unique_ptr<RawClient>> &clients() { return m_clients; }

private:
    std::vector<std::unique_ptr<RawClient>> m_clients;
};

QList<QHostAddress> addresses(int first, int count, int each)
{
    QList<QHostAddress> from;
    for (int i = 0; i < count * each; ++i)
        from << QHostAddress(QStringLiteral("127.0.0.%1").arg(first + i / each));
    return from;
}

int startWith(TaroNetServer *server, const QList<QSharedPointer<TaroNetHandler>> &handlers)
{
    for (const QSharedPointer<TaroNetHandler> &handler : handlers)
        server->registerHandler(handler);
    return TaroNetTest::startServer(server);
}

} // namespace

class TestLongWait : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void servesOthersBesideMoreLongWaitsThanThreads();
    void servesAnAddressBesideItsOwnLongWaits();
    void countsAClientThatLeftOutAtOnce();
    void stopsWhileRequestsWaitLong();
};

void TestLongWait::initTestCase()
{
    TaroNetTest::raiseDescriptorLimit();
}

void TestLongWait::servesOthersBesideMoreLongWaitsThanThreads()
{
    // A pool of 10 threads; 14 requests from seven hosts wait long, each within its host's
    // share: none holds a thread meanwhile.
    TaroNetServer server(8888, 20);
    auto waiting = QSharedPointer<LongWaitHandler>::create();
    const auto release = qScopeGuard([&waiting] { waiting->released = true; });
    const int port = startWith(&server, { waiting, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const int pool = server.loop()->maxConnections() / 2;
    const QList<QHostAddress> from = addresses(2, 7, 2);
    QVERIFY(from.size() > pool);
    Waiters waiters;
    QVERIFY(waiters.send(from, port));
    QTRY_COMPARE_WITH_TIMEOUT(waiting->entered.load(), from.size(), 20000);
    QCOMPARE(server.loop()->lentThreads(), from.size());
    QCOMPARE(server.loop()->threadsHeld(), 0);

    Reply fresh;
    const qint64 elapsed
        = timeFreshRequest(port, kFreshRequest, &fresh, QHostAddress("127.0.0.20"), kFreshLimit);
    QVERIFY2(elapsed >= 0, "a fresh request beside the long waits went unanswered");
    QCOMPARE(fresh.status, 200);
    QCOMPARE(fresh.body, kFreshBody);

    // Whom each wait was for: its client's address.
    {
        QMutexLocker lock(&waiting->mutex);
        for (const QHostAddress &address : from)
            QVERIFY2(waiting->owners.contains(TaroOwnerScope::addressOwner(address.toString())),
                qPrintable(waiting->owners.join(' ')));
    }

    waiting->released = true;
    const QString answered = waiters.readAll();
    QVERIFY2(answered.isEmpty(), qPrintable(answered));
    // Each took its thread back and gave it up at its end.
    QTRY_COMPARE(server.loop()->lentThreads(), 0);
    QTRY_COMPARE(server.loop()->threadsHeld(), 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLongWait::servesAnAddressBesideItsOwnLongWaits()
{
    // A host's whole share of threads waits long: its next request is served all the same.
    TaroNetServer server(8888, 100);
    auto waiting = QSharedPointer<LongWaitHandler>::create();
    const auto release = qScopeGuard([&waiting] { waiting->released = true; });
    const int port = startWith(&server, { waiting, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const int share = server.loop()->addressThreadShare();
    const QHostAddress host("127.0.0.2");
    Waiters waiters;
    QVERIFY(waiters.send(addresses(2, 1, share), port));
    QTRY_COMPARE_WITH_TIMEOUT(waiting->entered.load(), share, 20000);
    QCOMPARE(server.loop()->threadsHeldBy(host), 0);

    Reply fresh;
    const qint64 elapsed = timeFreshRequest(port, kFreshRequest, &fresh, host, kFreshLimit);
    QVERIFY2(elapsed >= 0, "the host's next request waited behind its long waits");
    QCOMPARE(fresh.status, 200);
    QCOMPARE(server.loop()->waitingRequestsOf(host), 0);

    waiting->released = true;
    const QString answered = waiters.readAll();
    QVERIFY2(answered.isEmpty(), qPrintable(answered));
    QTRY_COMPARE(server.loop()->threadsHeldBy(host), 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLongWait::countsAClientThatLeftOutAtOnce()
{
    // Clients that close their connections while their requests wait long: each wait ends,
    // its thread is taken back and given up, and nothing stays counted.
    TaroNetServer server(8888, 20);
    auto waiting = QSharedPointer<LongWaitHandler>::create();
    const auto release = qScopeGuard([&waiting] { waiting->released = true; });
    const int port = startWith(&server, { waiting, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const QList<QHostAddress> from = addresses(2, 4, 3);
    Waiters waiters;
    QVERIFY(waiters.send(from, port));
    QTRY_COMPARE_WITH_TIMEOUT(waiting->entered.load(), from.size(), 20000);
    waiters.clients().clear();
    QTRY_COMPARE_WITH_TIMEOUT(waiting->left.load(), from.size(), 20000);
    QTRY_COMPARE(server.loop()->lentThreads(), 0);
    QTRY_COMPARE(server.loop()->threadsHeld(), 0);
    QTRY_COMPARE(server.loop()->openConnections(), 0);
    // The pool is whole again: as many requests as it has threads are served at once.
    waiting->released = true;
    Waiters again;
    QVERIFY(again.send(addresses(2, 5, 2), port));
    const QString answered = again.readAll();
    QVERIFY2(answered.isEmpty(), qPrintable(answered));
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLongWait::stopsWhileRequestsWaitLong()
{
    // A stop while more requests wait long than the pool has threads ends them all and the
    // server, in moments.
    TaroNetServer server(8888, 20);
    auto waiting = QSharedPointer<LongWaitHandler>::create();
    const auto release = qScopeGuard([&waiting] { waiting->released = true; });
    const int port = startWith(&server, { waiting, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const QList<QHostAddress> from = addresses(2, 6, 2);
    Waiters waiters;
    QVERIFY(waiters.send(from, port));
    QTRY_COMPARE_WITH_TIMEOUT(waiting->entered.load(), from.size(), 20000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(TaroNetTest::stopServer(&server));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(waiting->left.load(), from.size());
    QCOMPARE(server.loop()->lentThreads(), 0);
}

TARO_TEST_MAIN(TestLongWait)
#include "tst_longwait.moc"

/*
 * Checks how two TaroLocalPeer objects with the same id and folder settle which one is the first
 * instance, and how the other one sends it messages. The first holds a lock file and receives
 * through a socket; a later one finds the lock taken and is the client. Both roles play in this
 * one process: the receiver lives on the test thread, whose event loop has to run for it to
 * answer, and a sender that waits gets a thread of its own. Each test but the one for the defaults
 * uses a temporary folder, so the locks of different tests never meet.
 */
#include "core/tarolocalpeer.h"
#include "core/tarosettings.h"
#include "support/tarotestenv.h"

#include <QLockFile>
#include <QtTest>

#include <atomic>

class TestLocalPeer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void firstPeerHoldsTheLock();
    void differentIdsDoNotMeet();
    void lockGoesWithThePeer();
    void defaultsToProgramNameInDataFolder();
    void deliversMessages_data();
    void deliversMessages();
    void reachesAnInstanceStillStarting();
    void firstPeerSendsNothing();
    void refusesOversizedMessage();
    void placesLongSocketPathsElsewhere();
    void socketIsTheAccountsOwn();
};

void TestLocalPeer::firstPeerHoldsTheLock()
{
    QTemporaryDir dir;
    TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
    TaroLocalPeer second(nullptr, QStringLiteral("app"), dir.path());
    // The first peer is asked before the second, since the roles depend on who gets the lock.
    QVERIFY(!first.isClient());
    QVERIFY(second.isClient());
    // The answer stays once given.
    QVERIFY(!first.isClient());
    QVERIFY(second.isClient());
    QVERIFY(QFileInfo::exists(first.lockFilePath()));
    QCOMPARE(first.lockFilePath(), dir.filePath(QStringLiteral("app.lock")));
}

void TestLocalPeer::socketIsTheAccountsOwn()
{
    // The data folder may be one a group shares: no other account reaches the socket there.
    QTemporaryDir dir;
    // The folder is opened to the group on purpose, so that a socket that merely relied on a
    // closed folder would be caught by the check below.
    QVERIFY(QFile::setPermissions(dir.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup));
    TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
    QVERIFY(!first.isClient());
    const QFileInfo socket(first.socketName());
    QVERIFY(socket.exists());
    // The short path fits a socket address, so the socket lies in the data folder itself and not
    // in the place used for long paths.
    QCOMPARE(socket.path(), dir.path());
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    QCOMPARE(socket.permissions() & others, QFileDevice::Permissions());
}

// The id is part of the lock file's name, as app gives app.lock, so two programs can share one
// data folder and both be first.
void TestLocalPeer::differentIdsDoNotMeet()
{
    QTemporaryDir dir;
    TaroLocalPeer daemon(nullptr, QStringLiteral("PlumeDaemon"), dir.path());
    TaroLocalPeer manager(nullptr, QStringLiteral("PlumeServer"), dir.path());
    QVERIFY(!daemon.isClient());
    QVERIFY(!manager.isClient());
}

void TestLocalPeer::lockGoesWithThePeer()
{
    QTemporaryDir dir;
    {
        // The inner block destroys the peer before the next one is made. Were the lock to outlive
        // it, the next peer would be a client with nobody to talk to.
        TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
        QVERIFY(!first.isClient());
    }
    TaroLocalPeer next(nullptr, QStringLiteral("app"), dir.path());
    QVERIFY(!next.isClient());
}

void TestLocalPeer::defaultsToProgramNameInDataFolder()
{
    // Without arguments the id is the file name of the running program, here the test itself, and
    // the lock lies in the folder that dataFolder() gives.
    TaroLocalPeer peer;
    QCOMPARE(peer.applicationId(), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QCOMPARE(QFileInfo(peer.lockFilePath()).absolutePath(), dataFolder());
}

void TestLocalPeer::deliversMessages_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("activate") << QString::fromLatin1(TaroLocalPeer::kActivateMessage);
    // An empty message is still a message: the signal must arrive even though it carries no text.
    QTest::newRow("empty") << QString();
    QTest::newRow("non-ASCII") << QStringLiteral("öffne Ü");
}

void TestLocalPeer::deliversMessages()
{
    QFETCH(QString, message);
    QTemporaryDir dir;
    TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
    QVERIFY(!first.isClient());
    QSignalSpy received(&first, &TaroLocalPeer::messageReceived);

    // The sender blocks while it waits for the answer, so it runs on its own thread.
    std::atomic<int> sent { -1 };
    // The thread gets its own copy of the path, so it does not touch the QTemporaryDir of the test
    // thread.
    const QString folder = dir.path();
    // The second peer is created, used and destroyed inside the thread, as a QObject belongs to
    // the thread that makes it. The result goes back through sent: -1 while running, 0 for
    // failure, 1 for success.
    QScopedPointer<QThread> sender(QThread::create([&sent, folder, message] {
        TaroLocalPeer second(nullptr, QStringLiteral("app"), folder);
        sent = second.sendMessage(message, 10000) ? 1 : 0;
    }));
    sender->start();
    // The macro runs the event loop between its checks, and only that lets the first peer accept
    // the connection and read the message.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.first().first().toString(), message);
    // The answer goes out through this thread's event loop: wait without blocking it.
    QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 10000);
    QCOMPARE(sent.load(), 1);
}

void TestLocalPeer::reachesAnInstanceStillStarting()
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    // An instance that holds its lock and does not listen yet, as one still starting.
    QLockFile held(folder + QStringLiteral("/app.lock"));
    // The plain lock file takes the very name a peer with the id app would use, so the second peer
    // finds it held although no socket exists.
    QVERIFY(held.tryLock(0));
    std::atomic<bool> found { false };
    std::atomic<int> sent { -1 };
    QScopedPointer<QThread> sender(QThread::create([&found, &sent, folder] {
        TaroLocalPeer second(nullptr, QStringLiteral("app"), folder);
        const bool client = second.isClient();
        found = true;
        // A 2 means the peer did not become a client at all, which keeps that case apart from a
        // failed send, 0.
        sent = client ? (second.sendMessage(QStringLiteral("hi"), 30000) ? 1 : 0) : 2;
    }));
    sender->start();
    // The sender has found the lock, and no one listening, before the instance comes up.
    QTRY_VERIFY_WITH_TIMEOUT(found.load(), 30000);
    // The pause gives the sender time to try in vain. The -1 after it shows that it is still
    // trying and has not given up because nobody listens.
    QTest::qWait(300);
    QCOMPARE(sent.load(), -1);
    // The lock must be free before the real peer appears, or that peer would be a client too and
    // the message would reach no one.
    held.unlock();
    TaroLocalPeer first(nullptr, QStringLiteral("app"), folder);
    QVERIFY(!first.isClient());
    QSignalSpy received(&first, &TaroLocalPeer::messageReceived);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 30000);
    QCOMPARE(sent.load(), 1);
}

void TestLocalPeer::firstPeerSendsNothing()
{
    QTemporaryDir dir;
    TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
    // The peer that holds the lock has no other instance to send to, so the call reports failure.
    // It is made without asking isClient() first.
    QVERIFY(!first.sendMessage(QStringLiteral("hello"), 100));
}

void TestLocalPeer::refusesOversizedMessage()
{
    QTemporaryDir dir;
    TaroLocalPeer first(nullptr, QStringLiteral("app"), dir.path());
    TaroLocalPeer second(nullptr, QStringLiteral("app"), dir.path());
    QVERIFY(!first.isClient());
    // A refusal needs no answer from the first peer, so this call can run on the test thread
    // itself.
    QVERIFY(!second.sendMessage(QString(70000, QLatin1Char('x')), 100));
}

void TestLocalPeer::placesLongSocketPathsElsewhere()
{
    QTemporaryDir dir;
    // A folder name of 120 characters alone is longer than a Unix socket address can hold, so the
    // socket cannot lie in this folder.
    const QString deep = dir.filePath(QString(120, QLatin1Char('d')));
    QVERIFY(QDir().mkpath(deep));
    TaroLocalPeer first(nullptr, QStringLiteral("app"), deep);
    QVERIFY(!first.socketName().startsWith(deep));
    // The limit counts encoded bytes, not characters. Linux has 108 bytes for the path, and
    // staying below that leaves room for the final zero.
    QVERIFY(QFile::encodeName(first.socketName()).size() < 108);
    QVERIFY(!first.isClient());

    QSignalSpy received(&first, &TaroLocalPeer::messageReceived);
    std::atomic<int> sent { -1 };
    // The second peer knows only the deep folder, so delivery works only if both peers derive the
    // same substitute path from it.
    QScopedPointer<QThread> sender(QThread::create([&sent, deep] {
        TaroLocalPeer second(nullptr, QStringLiteral("app"), deep);
        sent = second.sendMessage(QStringLiteral("x"), 10000) ? 1 : 0;
    }));
    sender->start();
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), 10000);
    QCOMPARE(sent.load(), 1);
}

TARO_TEST_MAIN(TestLocalPeer)
#include "tst_localpeer.moc"

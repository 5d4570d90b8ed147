/*
 * Checks how applyAwakePolicy turns keep-awake requests into inhibitor calls. One table-driven
 * test uses a backend that only records calls; the others use the logind backend. For those,
 * initTestCase starts a private dbus-daemon and exports a fake login manager on its own thread,
 * and the tests watch a pipe to see whether the inhibitor is still held. Each test installs its
 * backend with setAwakeBackend before applying the policy, and cleanup removes it afterwards.
 */
#include "platform/taroawakebackend.h"
#include "platform/tarologindawakebackend.h"
#include "platform/taroplatform.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtDBus>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Counts what the awake policy asks of the system.
class FakeBackend : public TaroAwakeBackend
{
public:
    bool inhibit(const QString &what, QString *error) override
    {
        // Recorded before the refusal check, so refused attempts show up in the list too.
        calls << QStringLiteral("inhibit ") + what;
        if (refused.contains(what)) {
            *error = QStringLiteral("refused");
            return false;
        }
        return true;
    }

    bool release(QString *error) override
    {
        calls << QStringLiteral("release");
        if (refused.contains(QStringLiteral("release"))) {
            *error = QStringLiteral("refused");
            return false;
        }
        return true;
    }

    // Kinds listed in refused fail with the text "refused"; the word "release" in the same list
    // makes release() fail.
    QStringList calls;
    QStringList refused;
};

// A login manager on a private bus: hands out one end of a pipe per inhibitor, so the test can
// see from the other end whether an inhibitor is still held.
class FakeLogind : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList requests() const
    {
        // The service thread writes the list while the test thread reads it, so a copy is returned
        // under the lock.
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }

    // Passes ownership of the pipe's read end to the caller, who must close it. Resetting the
    // field to -1 keeps a later Inhibit call from closing the same descriptor. The result is -1
    // when there is none to take.
    int takeHolderEnd()
    {
        QMutexLocker lock(&m_mutex);
        const int fd = m_readEnd;
        m_readEnd = -1;
        return fd;
    }

    // Also clears the request log, so a test that calls this first sees only its own requests.
    void refuse(const QStringList &kinds)
    {
        QMutexLocker lock(&m_mutex);
        m_refused = kinds;
        m_requests.clear();
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(
        const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        QMutexLocker lock(&m_mutex);
        m_requests << QStringList { what, who, mode }.join(QLatin1Char('|'));
        // An empty reason is refused as well, so the backend has to give one. The reason's text
        // isn't recorded.
        if (m_refused.contains(what) || why.isEmpty()) {
            // sendErrorReply has already answered the call, so the empty descriptor returned next
            // is not sent.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
            return QDBusUnixFileDescriptor();
        }
        int fds[2];
        // With O_CLOEXEC, programs started later don't inherit the write end, which would make the
        // inhibitor look held for as long as they ran.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return QDBusUnixFileDescriptor();
        // Nobody took the read end of the previous inhibitor, so it is closed here before being
        // replaced.
        if (m_readEnd >= 0)
            ::close(m_readEnd);
        m_readEnd = fds[0];
        // QDBusUnixFileDescriptor duplicates the descriptor it is given. The original has to be
        // closed, or this process would hold the write end open forever and the release would
        // never show.
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_requests; // guarded by m_mutex
    QStringList m_refused; // guarded by m_mutex
    int m_readEnd = -1; // guarded by m_mutex
};

// True while some process still holds the write end of the pipe.
bool stillHeld(int readEnd)
{
    // Nothing is ever written to the pipe, so the only event to expect is the hang-up when the
    // last write end closes; poll reports that unasked. With a zero timeout, a result of 0 means
    // no event yet, so the end is still held.
    pollfd p { readEnd, POLLIN, 0 };
    return ::poll(&p, 1, 0) == 0;
}

} // namespace

class TestAwake : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void requestsOnlyChanges_data();
    void requestsOnlyChanges();
    void holdsLogindInhibitorUntilReleased();
    void fallsBackToIdleInhibitor();
    void reportsMissingBus();

private:
    QScopedPointer<QTemporaryDir> m_socketDir;
    QProcess m_bus;
    QString m_address;
    QThread m_serviceThread;
    FakeLogind *m_logind = nullptr;
};

void TestAwake::initTestCase()
{
    // Bus addresses need escaping for some characters; this folder name has none of them.
    m_socketDir.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/plume-bus-XXXXXX")));
    QVERIFY(m_socketDir->isValid());
    // With --nofork the started process is the bus itself, so terminate() in cleanupTestCase
    // really ends it. The address is printed to standard output, from where it is read below.
    m_bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1"),
            QStringLiteral("--address=unix:dir=") + m_socketDir->path() });
    QVERIFY(m_bus.waitForStarted(10000));
    // Waits for a whole line, since the output may arrive in pieces and a cut address would be
    // useless.
    while (!m_bus.canReadLine())
        QVERIFY2(m_bus.waitForReadyRead(10000), m_bus.readAllStandardError().constData());
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());

    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("logind"));
    QVERIFY(service.isConnected());
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
    // The fake answers on its own thread while the caller blocks in its call.
    m_logind = new FakeLogind;
    // Moved before it is registered, so calls are delivered on the service thread from the first
    // one. An object with a parent couldn't be moved, so it has none and is deleted when the
    // thread finishes.
    m_logind->moveToThread(&m_serviceThread);
    connect(&m_serviceThread, &QThread::finished, m_logind, &QObject::deleteLater);
    m_serviceThread.start();
    QVERIFY(service.registerObject(
        QStringLiteral("/org/freedesktop/login1"), m_logind, QDBusConnection::ExportAllSlots));
}

void TestAwake::cleanupTestCase()
{
    // The connections are closed while the bus still runs, and before the thread ends and takes
    // the fake with it.
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    m_serviceThread.quit();
    m_serviceThread.wait();
    m_bus.terminate();
    m_bus.waitForFinished(5000);
}

void TestAwake::cleanup()
{
    // The backends are locals of the test functions and are gone by now. Runs after a failed check
    // too, so no later test meets a stale pointer.
    setAwakeBackend(nullptr);
}

void TestAwake::requestsOnlyChanges_data()
{
    // Requests and results pair up one to one; calls lists what the backend must see over the
    // whole row. Each row counts on starting without a remembered request: one row ends awake, yet
    // the next expects a new inhibit call.
    QTest::addColumn<QList<bool>>("requests");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QList<bool>>("results");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("warnings");

    QTest::newRow("two keep-awake requests make one call")
        << QList<bool> { true, true } << QStringList() << QList<bool> { true, true }
        << QStringList { "inhibit sleep:idle" } << 0;
    // With no earlier request the state is unknown, so the release isn't skipped as a repeat.
    QTest::newRow("a first release still calls")
        << QList<bool> { false } << QStringList() << QList<bool> { true }
        << QStringList { "release" } << 0;
    QTest::newRow("release after keep-awake, then nothing")
        << QList<bool> { true, false, false } << QStringList() << QList<bool> { true, true, true }
        << QStringList { "inhibit sleep:idle", "release" } << 0;
    QTest::newRow("keep awake again after release")
        << QList<bool> { true, false, true } << QStringList() << QList<bool> { true, true, true }
        << QStringList { "inhibit sleep:idle", "release", "inhibit sleep:idle" } << 0;
    // The fallback to idle counts as success, so the refused first attempt isn't logged.
    QTest::newRow("idle alone when sleep is refused")
        << QList<bool> { true } << QStringList { "sleep:idle" } << QList<bool> { true }
        << QStringList { "inhibit sleep:idle", "inhibit idle" } << 0;
    // A failure isn't remembered as done: two requests with two attempts each give four calls, and
    // one warning per request gives two.
    QTest::newRow("refusal is reported and tried again")
        << QList<bool> { true, true } << QStringList { "sleep:idle", "idle" }
        << QList<bool> { false, false }
        << QStringList { "inhibit sleep:idle", "inhibit idle", "inhibit sleep:idle",
               "inhibit idle" }
        << 2;
    // After the failed release the policy still counts as keeping awake, so the second false calls
    // release again instead of being skipped.
    QTest::newRow("failed release keeps the request")
        << QList<bool> { true, false, false } << QStringList { "release" }
        << QList<bool> { true, false, false }
        << QStringList { "inhibit sleep:idle", "release", "release" } << 2;
}

void TestAwake::requestsOnlyChanges()
{
    QFETCH(QList<bool>, requests);
    QFETCH(QStringList, refused);
    QFETCH(QList<bool>, results);
    QFETCH(QStringList, calls);
    QFETCH(int, warnings);

    FakeBackend backend;
    backend.refused = refused;
    setAwakeBackend(&backend);
    TaroRecordingLogger logger;
    QList<bool> got;
    for (bool keepAwake : requests)
        got << applyAwakePolicy(keepAwake);
    QCOMPARE(got, results);
    QCOMPARE(backend.calls, calls);
    QCOMPARE(logger.records().size(), warnings);
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        QCOMPARE(record.tag, QByteArray("sys"));
        QCOMPARE(record.level, int(TaroLogWarning));
        // The backend's error text must reach the log message unchanged, at its end.
        QVERIFY(record.message.endsWith(QLatin1String(" : refused")));
    }
}

void TestAwake::holdsLogindInhibitorUntilReleased()
{
    QDBusConnection client = QDBusConnection::connectToBus(m_address, QStringLiteral("client"));
    QVERIFY(client.isConnected());
    // Lifts any refusal and empties the request log, whichever test ran before.
    m_logind->refuse({});
    TaroLogindAwakeBackend backend(client);
    setAwakeBackend(&backend);

    QVERIFY(applyAwakePolicy(true));
    QCOMPARE(m_logind->requests(),
        QStringList {
            QStringLiteral("sleep:idle|%1|block").arg(QCoreApplication::applicationName()) });
    QVERIFY(backend.isHeld());
    const int holderEnd = m_logind->takeHolderEnd();
    QVERIFY(holderEnd >= 0);
    QVERIFY(stillHeld(holderEnd));

    QVERIFY(applyAwakePolicy(false));
    QVERIFY(!backend.isHeld());
    // The bus lets go of its copies of the descriptor a little later.
    QTRY_VERIFY(!stillHeld(holderEnd));
    ::close(holderEnd);
}

void TestAwake::fallsBackToIdleInhibitor()
{
    QDBusConnection client = QDBusConnection::connectToBus(m_address, QStringLiteral("client"));
    m_logind->refuse({ QStringLiteral("sleep:idle") });
    TaroLogindAwakeBackend backend(client);
    setAwakeBackend(&backend);
    QVERIFY(applyAwakePolicy(true));
    const QString app = QCoreApplication::applicationName();
    // The combined request comes first and idle alone only after its refusal; both are logged
    // because the fake records before it refuses.
    QCOMPARE(m_logind->requests(),
        (QStringList { QStringLiteral("sleep:idle|%1|block").arg(app),
            QStringLiteral("idle|%1|block").arg(app) }));
    QVERIFY(backend.isHeld());
    const int holderEnd = m_logind->takeHolderEnd();
    QVERIFY(applyAwakePolicy(false));
    // The bus lets go of its copies of the descriptor a little later.
    QTRY_VERIFY(!stillHeld(holderEnd));
    ::close(holderEnd);
}

void TestAwake::reportsMissingBus()
{
    QTemporaryDir dir;
    QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")),
        QStringLiteral("none"));
    QVERIFY(!none.isConnected());
    TaroLogindAwakeBackend backend(none);
    setAwakeBackend(&backend);
    TaroRecordingLogger logger;
    QVERIFY(!applyAwakePolicy(true));
    QCOMPARE(logger.messages("sys"),
        QStringList { QStringLiteral("can't keep the computer awake : no system bus") });
    // Nothing is held after the failed request, so the release succeeds even without a bus.
    QVERIFY(applyAwakePolicy(false));
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

TARO_TEST_MAIN(TestAwake)
#include "tst_awake.moc"

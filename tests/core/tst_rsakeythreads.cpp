#include "core/tarorsakey.h"
#include "support/tarotestenv.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

// OpenSSL's allocations still alive, counted from its first one on: why this test has its own
// main.
std::atomic<long> liveBlocks { 0 };

void *countedMalloc(size_t size, const char *, int)
{
    void *block = std::malloc(size);
    if (block)
        ++liveBlocks;
    return block;
}

void *countedRealloc(void *block, size_t size, const char *, int)
{
    if (!block)
        return countedMalloc(size, nullptr, 0);
    if (size == 0) {
        std::free(block);
        --liveBlocks;
        return nullptr;
    }
    return std::realloc(block, size);
}

void countedFree(void *block, const char *, int)
{
    if (!block)
        return;
    std::free(block);
    --liveBlocks;
}

// What the server's pool threads do with keys: make one, seal and open with both halves.
bool useKey()
{
    TaroRsaKey key;
    key.generate();
    const QByteArray modulus = key.modulusHex();
    if (modulus.isEmpty())
        return false;
    TaroRsaKey publicKey;
    publicKey.setPublicKey(modulus, "10001");
    return publicKey.checkMagicToken(key.makeMagicToken(QStringLiteral("hello")), "hello")
        && key.decryptText(publicKey.encryptText(QStringLiteral("token")))
        == QStringLiteral("token");
}

// Keeps a thread between Qt's end of the thread, which wakes QThread::wait(), and its real end,
// where OpenSSL would free the thread's state on its own.
QSemaphore mayEnd;
struct HeldEnd
{
    bool used = false;
    ~HeldEnd()
    {
        if (used)
            mayEnd.acquire();
    }
};
thread_local HeldEnd heldEnd;

} // namespace

class TestRsaKeyThreads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadStateIsFreedBeforeWaitReturns();
};

// A process that exits right after waiting for its threads must not lose what OpenSSL keeps
// for each of them to OpenSSL's own clean-up at exit.
void TestRsaKeyThreads::threadStateIsFreedBeforeWaitReturns()
{
    // Whatever OpenSSL keeps for the process (fetched methods, the shared generator) is made now.
    QVERIFY(useKey());
    const long before = liveBlocks.load();

    std::atomic<bool> used { false };
    std::unique_ptr<QThread> thread(QThread::create([&used] {
        heldEnd.used = true;
        used = useKey();
    }));
    thread->start();
    const bool ended = thread->wait(120000);
    const long after = liveBlocks.load();
    mayEnd.release();
    QVERIFY(ended);
    QVERIFY(used);
    QCOMPARE(after, before);
}

int main(int argc, char **argv)
{
    if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
        qCritical("OpenSSL allocated before its allocations could be counted");
        return 1;
    }
    TaroTest::prepareEnvironment();
    QCoreApplication app(argc, argv);
    TestRsaKeyThreads tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_rsakeythreads.moc"

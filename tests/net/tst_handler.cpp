/*
 * Exercises TaroHandler, which queues messages and delayed method calls and delivers them from the
 * event loop of the thread it lives in. Both kinds share one queue ordered by due time and then by
 * posting order; a message arrives as the messageOccured signal, a call as a method invoked by
 * name on a target object. Nothing is delivered while a test is still posting, unless the handler
 * lives in another thread, so the tests post first and then wait. The later tests cover lifetimes:
 * targets, handlers and owners that go while entries are pending.
 */
#include "net/tarohandler.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtTest>

namespace {

// Records the order of deliveries and the thread they happen on.
class Target : public QObject
{
    Q_OBJECT
public:
    QStringList calls;
    QList<QThread *> threads;
    QVariant lastArgument;
    // Taken from the handler's own clock, so it can be compared with a TaroHandler::now() read
    // before posting; -1 means not called yet.
    qint64 calledAt = -1;

public Q_SLOTS:
    void transmitMedia()
    {
        calls << QStringLiteral("transmitMedia");
        threads << QThread::currentThread();
        calledAt = TaroHandler::now();
    }
    void takeValue(const QVariant &value)
    {
        calls << QStringLiteral("takeValue");
        lastArgument = value;
    }
};

} // namespace

class TestHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deliversEqualDueTimesInPostingOrder();
    void deliversMessageBeforeDelayedCall();
    void reducesSlotNotation_data();
    void reducesSlotNotation();
    void passesNonNullArgument();
    void dropsCallOfDestroyedTarget();
    void negativeDelayIsDueAtOnce();
    void wakesOwnerThreadFromForeignThread();
    void destroyedHandlerDeliversNothing();
    void callThatDeletesTheHandlerEndsTheRound();
};

void TestHandler::deliversEqualDueTimesInPostingOrder()
{
    TaroHandler handler;
    QSignalSpy spy(&handler, &TaroHandler::messageOccured);
    handler.sendMessage(1, 10, 20, QStringLiteral("a"));
    // The omitted arguments take their defaults; the message still keeps its place between the
    // other two.
    handler.sendMessage(2);
    handler.sendMessage(3, 0, 0, 42);
    QTRY_COMPARE(spy.count(), 3);
    QCOMPARE(spy.at(0).at(0).toInt(), 1);
    QCOMPARE(spy.at(0).at(1).toInt(), 10);
    QCOMPARE(spy.at(0).at(2).toInt(), 20);
    // The fourth argument is itself a QVariant, so it is unwrapped before it is converted.
    QCOMPARE(spy.at(0).at(3).value<QVariant>().toString(), QStringLiteral("a"));
    QCOMPARE(spy.at(1).at(0).toInt(), 2);
    QCOMPARE(spy.at(2).at(0).toInt(), 3);
    QCOMPARE(spy.at(2).at(3).value<QVariant>().toInt(), 42);
}

void TestHandler::deliversMessageBeforeDelayedCall()
{
    TaroHandler handler;
    Target target;
    QStringList order;
    connect(
        &handler, &TaroHandler::messageOccured, this, [&] { order << QStringLiteral("message"); });
    // Read before posting, so the measured span cannot come out shorter than the delay the handler
    // kept.
    const qint64 posted = TaroHandler::now();
    // Posted first but due 250 ms later, so the message overtakes it.
    handler.invokeMethodDelayed(250, &target, "1transmitMedia()");
    handler.sendMessage(7);
    QTRY_COMPARE(order.size(), 1);
    QVERIFY(target.calls.isEmpty());
    QTRY_COMPARE(target.calls.size(), 1);
    // The 5 ms below the requested 250 leave room for a timer that fires slightly early.
    QVERIFY2(
        target.calledAt - posted >= 245, qPrintable(QString::number(target.calledAt - posted)));
}

void TestHandler::reducesSlotNotation_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("called");
    // Qt's SLOT() and SIGNAL() macros put a 1 or a 2 before the signature; the handler strips that
    // digit and the parameter list to get the bare name.
    QTest::newRow("slot notation") << QByteArray("1transmitMedia()") << true;
    QTest::newRow("signal notation") << QByteArray("2transmitMedia()") << true;
    QTest::newRow("plain name") << QByteArray("transmitMedia") << true;
    // Without a parenthesis the text is taken as a plain name, digit included, and no method is
    // called that.
    QTest::newRow("digit without parenthesis") << QByteArray("1transmitMedia") << false;
    QTest::newRow("unknown method") << QByteArray("noSuchMethod") << false;
}

void TestHandler::reducesSlotNotation()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, called);
    TaroHandler handler;
    Target target;
    handler.invokeMethodDelayed(0, &target, method.constData());
    handler.sendMessage(0); // delivered after the call: both are due now
    QSignalSpy spy(&handler, &TaroHandler::messageOccured);
    // The message marks the end of the round: once it is here, the call before it has been made or
    // dropped, so a count of 0 is conclusive. It also shows that an unknown name does not hold up
    // later entries.
    QVERIFY(spy.wait(2000));
    QCOMPARE(target.calls.size(), called ? 1 : 0);
}

void TestHandler::passesNonNullArgument()
{
    TaroHandler handler;
    Target target;
    handler.invokeMethodDelayed(0, &target, "1takeValue(QVariant)", QStringLiteral("hello"));
    QTRY_COMPARE(target.calls, QStringList { QStringLiteral("takeValue") });
    QCOMPARE(target.lastArgument.toString(), QStringLiteral("hello"));
}

void TestHandler::dropsCallOfDestroyedTarget()
{
    TaroHandler handler;
    auto *target = new Target;
    QPointer<Target> watch(target);
    handler.invokeMethodDelayed(30, target, "transmitMedia");
    // Deleted while its call is still pending, about 30 ms ahead of the due time.
    delete target;
    QVERIFY(watch.isNull());
    QSignalSpy spy(&handler, &TaroHandler::messageOccured);
    handler.sendMessage(9);
    // Wait past the call's due time; nothing may be delivered to the dead target.
    QTest::qWait(80);
    // The message still arrives, so dropping the dead target's call does not stop the handler.
    QCOMPARE(spy.count(), 1);
}

void TestHandler::negativeDelayIsDueAtOnce()
{
    TaroHandler handler;
    Target target;
    // Stays -1 until the message arrives, which tells "no message yet" from "message came before
    // the call", which would be 0.
    int callsSeenByMessage = -1;
    connect(&handler, &TaroHandler::messageOccured, this,
        [&] { callsSeenByMessage = target.calls.size(); });
    handler.sendMessage(1);
    // Due in the past: it goes before the message that was posted first.
    handler.invokeMethodDelayed(-1000, &target, "transmitMedia");
    QTRY_COMPARE(callsSeenByMessage, 1);
}

void TestHandler::wakesOwnerThreadFromForeignThread()
{
    QThread owner;
    // Has no parent, because an object with a parent cannot be moved to another thread.
    auto *handler = new TaroHandler;
    handler->moveToThread(&owner);
    QThread *deliveredOn = nullptr;
    QAtomicInt delivered;
    // The direct connection runs the lambda on the thread that emits, so it records where the
    // handler really delivers. A queued one would move the lambda to the handler's thread and hide
    // a wrong emitter.
    connect(
        handler, &TaroHandler::messageOccured, handler,
        [&] {
            deliveredOn = QThread::currentThread();
            // Stored after deliveredOn with release order, so the test thread sees the pointer
            // once it reads 1 with acquire order.
            delivered.storeRelease(1);
        },
        Qt::DirectConnection);
    owner.start();
    handler->sendMessage(5);
    QTRY_VERIFY(delivered.loadAcquire() == 1);
    QCOMPARE(deliveredOn, &owner);

    Target target;
    target.moveToThread(&owner);
    handler->invokeMethodDelayed(20, &target, "1transmitMedia()");
    QTRY_COMPARE(target.threads.size(), 1);
    QCOMPARE(target.threads.first(), &owner);

    // The handler is deleted on its own thread, and the blocking call makes sure this is done
    // before the thread is told to quit.
    QMetaObject::invokeMethod(
        handler, [handler] { delete handler; }, Qt::BlockingQueuedConnection);
    // An object can only be pushed away by the thread it lives in, so owner hands the target back.
    // The target is a local of this function and is then destroyed on its own thread. Both
    // blocking calls need owner's event loop and so come before quit().
    QMetaObject::invokeMethod(
        &target, [&target, this] { target.moveToThread(thread()); }, Qt::BlockingQueuedConnection);
    owner.quit();
    owner.wait();
}

void TestHandler::destroyedHandlerDeliversNothing()
{
    Target target;
    auto *handler = new TaroHandler;
    int messages = 0;
    connect(handler, &TaroHandler::messageOccured, this, [&] { ++messages; });
    handler->sendMessage(1);
    handler->invokeMethodDelayed(0, &target, "transmitMedia");
    // Not due yet when the handler goes, unlike the two entries before it; the 50 ms wait below
    // reaches past its time.
    handler->invokeMethodDelayed(10, &target, "transmitMedia");
    delete handler;
    QTest::qWait(50);
    QCOMPARE(messages, 0);
    QVERIFY(target.calls.isEmpty());
}

void TestHandler::callThatDeletesTheHandlerEndsTheRound()
{
    // The owner of a handler (its parent) may go in a call the handler makes, like a media
    // handler closed while its delayed start runs; calls due in the same round go with it.
    auto *owner = new Target;
    auto *handler = new TaroHandler(owner);
    // Turns null when the handler is destroyed, which shows that deleting the parent took it
    // along.
    QPointer<TaroHandler> watch(handler);
    Target other;
    // Deletes the handler from within its own signal, so the handler must not touch its members or
    // its queue after this emission.
    connect(handler, &TaroHandler::messageOccured, owner, [owner] { delete owner; });
    // Posted first, so it is delivered first and both calls are still waiting when the owner goes.
    handler->sendMessage(1);
    handler->invokeMethodDelayed(0, &other, "transmitMedia");
    handler->invokeMethodDelayed(0, &other, "transmitMedia");
    QTRY_VERIFY(watch.isNull());
    QTest::qWait(50);
    QVERIFY(other.calls.isEmpty());
}

TARO_TEST_MAIN(TestHandler)
#include "tst_handler.moc"

/*
 * Passes texts through a named pipe and checks that each arrives whole or not at all. One side
 * creates the pipe and sends, the other calls the static receive() with the path and a time limit,
 * and isTaken() then tells the sender that nothing is left to read. The tests also cover a sender
 * that comes before its reader, waits that run out, paths where no pipe can be made, and the
 * removal of the path with its object.
 */
#include "platform/tarohandoffpipe.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

class TestHandoffPipe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void handsATextOver_data();
    void handsATextOver();
    void refusesWhatCannotGoWhole_data();
    void refusesWhatCannotGoWhole();
    void waitsNoLongerThanTold();
    void failsWhereNoPipeCanBeMade();
    void leavesNothingBehind();
};

void TestHandoffPipe::handsATextOver_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("sentFirst"); // before the child opens it, or once it is started
    const QByteArray longest(TaroHandoffPipe::kMaxText, 'p');
    QTest::newRow("a path, sent first") << QByteArray("/srv/Movies/a b.mkv") << true;
    QTest::newRow("a path, sent after") << QByteArray("/srv/Movies/a b.mkv") << false;
    // A line end belongs to the text, so it can't serve as the mark where the message stops.
    QTest::newRow("a line end in a name") << QByteArray("/srv/a\nb.mkv") << true;
    // An empty text is a message too: receive() must return true for it, unlike when nothing was
    // sent.
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("the longest") << longest << false;
}

void TestHandoffPipe::handsATextOver()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, sentFirst);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    TaroHandoffPipe pipe;
    QVERIFY(pipe.create(folder.filePath(QStringLiteral("next"))));
    // There is no reader yet, so send() must not wait for one.
    if (sentFirst)
        QVERIFY(pipe.send(text));
    QByteArray got;
    bool came = false;
    std::unique_ptr<QThread> child(
        QThread::create([&] { came = TaroHandoffPipe::receive(pipe.path(), 10000, &got); }));
    child->start();
    if (!sentFirst)
        QVERIFY(pipe.send(text));
    // Longer than the 10 s given to receive(), so a text that never comes shows as a failed
    // receive and not as a stuck thread. Both results are read only after this.
    QVERIFY(child->wait(20000));
    QVERIFY(came);
    QCOMPARE(got, text);
    QVERIFY(pipe.isTaken());
}

void TestHandoffPipe::refusesWhatCannotGoWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    // The length is given because the text would otherwise end at the NUL: 6 bytes before it, the
    // NUL, and 5 after make 12.
    QTest::newRow("a NUL inside") << QByteArray("/srv/a\0b.mkv", 12);
    QTest::newRow("past the longest") << QByteArray(TaroHandoffPipe::kMaxText + 1, 'p');
}

void TestHandoffPipe::refusesWhatCannotGoWhole()
{
    QFETCH(QByteArray, text);
    QTemporaryDir folder;
    TaroHandoffPipe pipe;
    QVERIFY(pipe.create(folder.filePath(QStringLiteral("next"))));
    QVERIFY(!pipe.send(text));
    // Nothing of it went: a reader finds nothing.
    QByteArray got;
    QVERIFY(!TaroHandoffPipe::receive(pipe.path(), 100, &got));
    // True as well when nothing was ever put in: it means that nothing is waiting.
    QVERIFY(pipe.isTaken());
}

void TestHandoffPipe::waitsNoLongerThanTold()
{
    QTemporaryDir folder;
    TaroHandoffPipe pipe;
    QVERIFY(pipe.create(folder.filePath(QStringLiteral("next"))));
    QElapsedTimer clock;
    clock.start();
    QByteArray got;
    QVERIFY(!TaroHandoffPipe::receive(pipe.path(), 300, &got));
    // The lower bound shows that it did wait, with 50 ms of leeway for the timer.
    QVERIFY2(clock.elapsed() >= 250 && clock.elapsed() < 5000,
        qPrintable(QString::number(clock.elapsed())));
    // No pipe at all: at once.
    clock.restart();
    QVERIFY(!TaroHandoffPipe::receive(folder.filePath(QStringLiteral("none")), 10000, &got));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestHandoffPipe::failsWhereNoPipeCanBeMade()
{
    QTemporaryDir folder;
    TaroRecordingLogger log;
    {
        TaroHandoffPipe taken;
        QVERIFY(taken.create(folder.filePath(QStringLiteral("next"))));
        TaroHandoffPipe again;
        // The path is already there, so the second object gets no pipe and must also refuse to
        // send.
        QVERIFY(!again.create(folder.filePath(QStringLiteral("next"))));
        QVERIFY(!again.send("x"));
        // The name it could not make is another's: it stays.
    }
    TaroHandoffPipe missing;
    QVERIFY(!missing.create(folder.filePath(QStringLiteral("no/such/next"))));
    // One message for the name already in use and one for the missing folder.
    QCOMPARE(log.messages("sys").filter(QStringLiteral("can't make the pipe")).size(), 2);
}

void TestHandoffPipe::leavesNothingBehind()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("next"));
    {
        TaroHandoffPipe pipe;
        QVERIFY(pipe.create(path));
        QVERIFY(QFileInfo::exists(path));
    }
    // The destructor removes the path, though nothing was sent or received.
    QVERIFY(!QFileInfo::exists(path));
}

TARO_TEST_MAIN(TestHandoffPipe)
#include "tst_handoffpipe.moc"

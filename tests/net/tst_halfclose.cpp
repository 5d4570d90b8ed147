#include "core/tarojson.h"
#include "library/tarofileregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/taroinfoserverfixture.h"
#include "support/taromediafixtures.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <sys/socket.h>

using TaroNetTest::RawClient;

// A client that ends its sending once its request is out ("nc -N", scripts that shut their
// socket down) against the info command's real work on a full-HD video: the answer comes whole,
// preview and all, and the work is not taken for one whose client has left.
class TestHalfClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersInfoWithPreview_data();
    void answersInfoWithPreview();

private:
    TaroInfoServerFixture m_info;
};

void TestHalfClose::initTestCase()
{
    TaroNetTest::isolateNetwork();
    // Long enough to read and decode that the work looks at its client several times.
    const QString clip = TaroMediaFixtures::makeClip(QStringLiteral("hd.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=10:duration=20", "-g", "50", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" });
    QVERIFY(!clip.isEmpty());
    m_info.openRegistries();
    QVERIFY(!m_info.files()
                 ->createBinding(QStringLiteral("Films"), QFileInfo(clip).absolutePath(),
                     QStringLiteral("video"))
                 .isNull());
    QVERIFY(m_info.start());
}

void TestHalfClose::cleanupTestCase()
{
    m_info.stop();
}

void TestHalfClose::answersInfoWithPreview_data()
{
    QTest::addColumn<QByteArray>("version");
    // What the client reads ahead of its answer: an HTTP/1.1 client is told to wait, which
    // one that closed would have answered with a reset; an HTTP/1.0 one takes no such answer.
    QTest::addColumn<QByteArray>("interim");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1")
                              << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray();
}

void TestHalfClose::answersInfoWithPreview()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, interim);
    const QSharedPointer<TaroNetSession> session = m_info.server()->createSession();
    session->setProperty("screen-size", QSize(800, 480));
    const QVariantMap request { { "action", "info" }, { "path", "/Films/hd.mp4" },
        { "image-type", "preview" }, { "session", QString::fromLatin1(session->id()) } };
    QByteArray bytes = TaroProcTest::requestBytes("POST", "/proc/info", TaroJson::toJson(request),
        { { "Content-Type", "application/json" } });
    bytes.replace(" HTTP/1.1\r\n", " " + version + "\r\n");

    RawClient raw;
    QVERIFY(raw.connectTo(m_info.port()));
    QVERIFY(raw.send(bytes));
    QCOMPARE(::shutdown(int(raw.socket().socketDescriptor()), SHUT_WR), 0);
    // The answer ends the connection: nothing more can come from the client.
    const QByteArray answer = raw.readUntilClosed(120000);
    QVERIFY2(answer.startsWith(interim + version + " 200 OK\r\n"), answer.left(300).constData());
    const int headEnd = answer.indexOf("\r\n\r\n", interim.size());
    QVERIFY(headEnd > 0);
    const QVariantMap reply = TaroJson::fromJson(answer.mid(headEnd + 4)).toMap();
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QCOMPARE(reply.value("video").toMap().value("width").toInt(), 1920);
    QVERIFY(!reply.value("image").toString().isEmpty());
}

TARO_TEST_MAIN(TestHalfClose)
#include "tst_halfclose.moc"

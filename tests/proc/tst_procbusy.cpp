/*
 * Runs a real server with one small command and checks two things: whom a command is taken to work
 * for, and what a client gets when the vetting turns its media file away. Requests go over HTTP to
 * the port kept by initTestCase(), and the command stores the owner it saw in a field that the
 * test reads back once the reply has come. The server and the command are shared by the tests, so
 * the stored owner stays until the next request replaces it.
 */
#include "av/taroavinput.h"
#include "av/taroavvetter.h"
#include "core/tarojson.h"
#include "core/taroownerscope.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/taronetuser.h"
#include "proc/taroprochandler.h"
#include "proc/taroprockeys.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QMutex>
#include <QtTest>

using TaroNetTest::Reply;

namespace {

// An account as the session holds it.
struct Account
{
    // An empty name makes the account null, so "alice" below counts as a logged-in user.
    QString accountName;
    bool isNull() const { return accountName.isEmpty(); }
    QString name() const { return accountName; }
};

// Refuses every file for its owner's flood of others.
class FloodVetter : public TaroAvVetter
{
public:
    // The verdict never depends on the file. The reason is written only when the caller passed
    // somewhere to put it.
    Verdict vet(const QString &, const std::function<bool()> &, QString *why) override
    {
        if (why)
            *why = QStringLiteral("a flood");
        return Busy;
    }
};

// "owner" notes whom the command works for; "turned" opens a file "path" whose vetting is
// turned away, as a file of a client with a flood of others under way is.
class OwnerCommand : public TaroProcHandler
{
public:
    OwnerCommand()
        : TaroProcHandler(QRegularExpression(QStringLiteral("/proc/owner")))
    {
    }
    bool handleAction(const QUrl &, const QString &action, QVariantMap &map) override
    {
        {
            // The inner block frees the mutex before a file is opened, so seenOwner() never waits
            // for the vetting. The owner is noted for every action, "turned" included.
            QMutexLocker lock(&mutex);
            owner = TaroOwnerScope::current();
        }
        if (action == QLatin1String("turned")) {
            // The vetter stands only around this one opening. It is taken out before either
            // return, so that later requests do not meet it.
            TaroAvVetter::install(std::make_shared<FloodVetter>());
            TaroAvInput input(QUrl::fromLocalFile(map.value(QStringLiteral("path")).toString()));
            const bool opened = input.open();
            TaroAvVetter::install(nullptr);
            // An opening that succeeds is answered without an error, which makes the test's
            // comparison with kErrMedia fail.
            if (opened)
                return true;
            map.insert(TaroProc::kKeyError, TaroProc::kErrMedia);
            return false;
        }
        return true;
    }
    QString seenOwner()
    {
        QMutexLocker lock(&mutex);
        return owner;
    }

private:
    QMutex mutex;
    QString owner; // guarded by mutex
};

} // namespace

class TestProcBusy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void worksForTheAccountElseTheAddress_data();
    void worksForTheAccountElseTheAddress();
    void answersATurnedAwayOpeningAsTheCommandsError();

private:
    QSharedPointer<OwnerCommand> m_command;
    TaroNetServer *m_server = nullptr;
    int m_port = 0;
};

void TestProcBusy::initTestCase()
{
    m_server = new TaroNetServer(8888, 20, this);
    m_command.reset(new OwnerCommand);
    m_server->registerHandler(m_command);
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcBusy::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestProcBusy::worksForTheAccountElseTheAddress_data()
{
    QTest::addColumn<QString>("session"); // "account", "anonymous", "unknown" or none
    QTest::addColumn<QString>("owner");
    // The tests connect over loopback, so this is the owner expected wherever no account is found.
    const QString address = TaroOwnerScope::addressOwner(QStringLiteral("127.0.0.1"));
    QTest::newRow("logged in") << "account"
                               << TaroOwnerScope::accountOwner(QStringLiteral("alice"));
    QTest::newRow("logged in without an account") << "anonymous" << address;
    QTest::newRow("a session that is gone") << "unknown" << address;
    // A null session matches neither branch of the test, so the request goes out without a session
    // key.
    QTest::newRow("no session") << QString() << address;
}

void TestProcBusy::worksForTheAccountElseTheAddress()
{
    QFETCH(QString, session);
    QFETCH(QString, owner);
    QVariantMap request { { QStringLiteral("action"), QStringLiteral("owner") } };
    if (session == QLatin1String("account") || session == QLatin1String("anonymous")) {
        const QSharedPointer<TaroNetSession> made = m_server->createSession();
        // Only the "account" row gives the session a user. The "anonymous" one has a session that
        // exists but names nobody.
        if (session == QLatin1String("account"))
            made->setUser(TaroNetUser(Account { QStringLiteral("alice") }));
        request.insert(TaroProc::kKeySession, QString::fromLatin1(made->id()));
    } else if (session == QLatin1String("unknown")) {
        request.insert(TaroProc::kKeySession, QStringLiteral("1234123412341234"));
    }
    const QVariantMap reply = TaroProcTest::command(m_port, QStringLiteral("/proc/owner"), request);
    // Checked first because the command keeps the owner of the row before: three rows expect the
    // same address, and a request that failed could pass on a leftover value.
    QVERIFY(!reply.isEmpty());
    QCOMPARE(m_command->seenOwner(), owner);
}

void TestProcBusy::answersATurnedAwayOpeningAsTheCommandsError()
{
    // The refusal travels with the verdict: the opening fails, and the command answers its own
    // error in an ordinary reply, which every client of the commands knows.
    const QString path = TaroTest::dataRoot() + QStringLiteral("/turned.mp4");
    // The file really exists, so a missing file cannot be what makes the opening fail.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("media") == 5);
    file.close();
    const QByteArray body
        = TaroJson::toJson(QVariantMap { { QStringLiteral("action"), QStringLiteral("turned") },
            { QStringLiteral("path"), path } });
    const Reply answer = TaroProcTest::send(m_port, "POST", "/proc/owner", body);
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The refusal shows in the reply's error alone, not as a request to come back later at the
    // HTTP level.
    QVERIFY(answer.header("Retry-After").isEmpty());
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    const QVariantMap reply = TaroJson::fromJson(answer.body).toMap();
    QCOMPARE(reply.value(TaroProc::kKeyError).toString(), QString(TaroProc::kErrMedia));
    // The request's own fields come back beside the error.
    QCOMPARE(reply.value(QStringLiteral("action")).toString(), QStringLiteral("turned"));
    // The next request of the connection's client is answered as ever.
    const QVariantMap next = TaroProcTest::command(m_port, QStringLiteral("/proc/owner"),
        QVariantMap { { QStringLiteral("action"), QStringLiteral("owner") } });
    QVERIFY(!next.isEmpty());
    QVERIFY(!next.contains(TaroProc::kKeyError));
}

TARO_TEST_MAIN(TestProcBusy)
#include "tst_procbusy.moc"

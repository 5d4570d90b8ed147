/*
 * Starts TaroNetServer against a firewall backend and checks which log lines and backend calls
 * follow. A fake backend answers from plain fields and records, in order, the calls that look up
 * or change something; the simple state queries leave no record. Each data row names one state,
 * the test turns it into field values, and the complete log and call lists are compared. The
 * backend is process-wide: it has to be set before the server starts and is reset after each test,
 * which the Linux test relies on.
 */
#include "core/taroconfig.h"
#include "net/taronetserver.h"
#include "platform/tarofirewallbackend.h"
#include "platform/tarolinuxfirewallbackend.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

namespace {

// A firewall whose state the test sets, recording what the server does to it.
class FakeFirewall : public TaroFirewallBackend
{
public:
    // The defaults describe an active firewall that takes exceptions but does not list the program
    // yet, so a row only changes what differs.
    bool policy = true;
    bool profile = true;
    bool enabled = true;
    bool noExceptions = false;
    bool applications = true;
    bool listed = false;
    bool listedEnabled = false;
    // The result of addApplication(); when false, the entry is not listed either.
    bool dispatch = true;
    QStringList calls;
    // Meaningful only once calls contains "add".
    Application added;

    bool openPolicy() override { return policy; }
    bool openProfile() override { return profile; }
    bool isEnabled() override { return enabled; }
    bool exceptionsNotAllowed() override { return noExceptions; }
    // The argument is a prohibition, so false is recorded as "exceptions on".
    void setExceptionsNotAllowed(bool notAllowed) override
    {
        calls << QStringLiteral("exceptions %1").arg(notAllowed ? "off" : "on");
        noExceptions = notAllowed;
    }
    bool openAuthorizedApplications() override { return applications; }
    bool findApplication(const QString &imageFileName, bool *isEnabled) override
    {
        calls << QStringLiteral("find ") + imageFileName;
        *isEnabled = listedEnabled;
        return listed;
    }
    void setApplicationScope(const QString &, int scope) override
    {
        calls << QStringLiteral("scope %1").arg(scope);
    }
    void setApplicationEnabled(const QString &, bool on) override
    {
        // The bool is formatted as a number, hence "enable 1" in the expected calls.
        calls << QStringLiteral("enable %1").arg(on);
        listedEnabled = on;
    }
    bool addApplication(const Application &application) override
    {
        calls << QStringLiteral("add");
        // Kept even when the call is going to fail, so the "no dispatch" row can check the entry
        // as well.
        added = application;
        if (dispatch)
            listed = true;
        return dispatch;
    }
};

} // namespace

class TestFirewall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TaroNetTest::isolateNetwork(); }
    // Null brings the platform's own backend back, so the fake, a local of the test function, is
    // not used by a later test.
    void cleanup() { setFirewallBackend(nullptr); }

    void followsFirewallState_data();
    void followsFirewallState();
    void linuxReportsNoPolicy();

private:
    TaroRecordingLogger m_log;
};

void TestFirewall::followsFirewallState_data()
{
    // A keyword that followsFirewallState() compares with fixed strings; one that matches none,
    // such as the empty string, leaves the defaults.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("calls");

    const QString program = QCoreApplication::applicationFilePath();
    const QString find = QStringLiteral("find ") + program;
    QTest::newRow("not installed")
        << "no policy"
        << QStringList { "windows firewall is not installed - can't get firewall policy - skip" }
        << QStringList();
    QTest::newRow("no profile")
        << "no profile"
        << QStringList { "windows firewall is not installed - can't get firewall profile - skip" }
        << QStringList();
    QTest::newRow("switched off") << "disabled"
                                  << QStringList { "windows firewall is not enabled - skip" }
                                  << QStringList();
    // The one obstacle the server removes by itself: it allows exceptions and then goes on to look
    // up and add the program.
    QTest::newRow("exceptions forbidden")
        << "no exceptions"
        << QStringList { "windows firewall can not accept app exception - turn it on",
               "firewall exception added" }
        << QStringList { "exceptions on", find, "add" };
    QTest::newRow("no application list")
        << "no applications" << QStringList { "can't get firewall authorized apps" }
        << QStringList {};
    QTest::newRow("not listed") << "" << QStringList { "firewall exception added" }
                                << QStringList { find, "add" };
    // An existing entry is repaired, scope first and then the enabled flag, and not added a second
    // time.
    QTest::newRow("listed but disabled")
        << "listed disabled" << QStringList { "firewall exception added" }
        << QStringList { find, "scope 0", "enable 1" };
    // The success line is logged although nothing had to be changed.
    QTest::newRow("listed and enabled")
        << "listed enabled" << QStringList { "firewall exception added" } << QStringList { find };
    // Here the failure shows only after the lookup, when adding is tried, so both calls are
    // recorded.
    QTest::newRow("no dispatch interface")
        << "no dispatch" << QStringList { "can't get firewall authorized apps - no IDispatch" }
        << QStringList { find, "add" };
}

void TestFirewall::followsFirewallState()
{
    QFETCH(QString, state);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, calls);
    FakeFirewall firewall;
    firewall.policy = state != QLatin1String("no policy");
    firewall.profile = state != QLatin1String("no profile");
    firewall.enabled = state != QLatin1String("disabled");
    firewall.noExceptions = state == QLatin1String("no exceptions");
    firewall.applications = state != QLatin1String("no applications");
    // Matches both "listed disabled" and "listed enabled"; the next line tells them apart.
    firewall.listed = state.startsWith(QLatin1String("listed"));
    firewall.listedEnabled = state == QLatin1String("listed enabled");
    firewall.dispatch = state != QLatin1String("no dispatch");
    setFirewallBackend(&firewall);

    TaroNetServer server(8888, 10);
    // Cleared after construction, so only lines from the start are compared.
    m_log.clear();
    QVERIFY(TaroNetTest::startServer(&server) > 0); // once per successful start
    // The start logs other things under the same category, so only lines that mention the firewall
    // are kept. Comparing them as a whole list also catches a repeated or surplus line.
    const QStringList firewallLines
        = m_log.messages("net-server")
              .filter(QRegularExpression(QStringLiteral("firewall|windows")));
    QCOMPARE(firewallLines, lines);
    QCOMPARE(firewall.calls, calls);
    if (calls.contains(QStringLiteral("add"))) {
        QCOMPARE(firewall.added.name, TaroConfig::option("daemon.name"));
        QCOMPARE(firewall.added.imageFileName, QCoreApplication::applicationFilePath());
        QCOMPARE(firewall.added.ipVersion, 2);
        QCOMPARE(firewall.added.scope, 0);
        QVERIFY(firewall.added.enabled);
    }
    // The recorded call alone would not show that the prohibition is still lifted after the start.
    if (state == QLatin1String("no exceptions"))
        QVERIFY(!firewall.noExceptions);
}

void TestFirewall::linuxReportsNoPolicy()
{
    // No fake is set here, so this is the default backend; the cast would also fail on null.
    QVERIFY(dynamic_cast<TaroLinuxFirewallBackend *>(firewallBackend()));
    TaroNetServer server(8888, 10);
    m_log.clear();
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    // The Linux backend ends on the same path as the "not installed" row: no policy, hence no
    // exception added.
    QVERIFY(m_log.contains(
        QStringLiteral("windows firewall is not installed - can't get firewall policy - skip")));
    QVERIFY(!m_log.contains(QStringLiteral("firewall exception added")));
}

TARO_TEST_MAIN(TestFirewall)
#include "tst_firewall.moc"

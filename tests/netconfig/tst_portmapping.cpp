/*
 * Runs a port mapping object against a scripted UPnP router on a private LAN and checks what it
 * asks, reports and logs. Most cases are table rows: each gives the router's answers, an optional
 * disturbance and the expected outcome, and one driver plays them all. The driver starts the
 * router first, then the mapping, waits for the pass to complete, applies the disturbance during
 * or after it, and compares the recordings. Two cases stand apart: one checks the request planner
 * without a network, the other calls the mapping from a second thread while the router leaves and
 * returns.
 */
#include "netconfig/taronetconfigportmapping.h"
#include "support/tarofakerouter.h"
#include "support/tarorecordinglogger.h"
#include "support/tarorouterscenario.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The search for a free external port starts here and ends at kPort + 6, so the rows expect 8200
// to 8206.
constexpr int kPort = 8200;
const QString kName = QStringLiteral("PlumeServer");
const QString kPublic = TaroRouterScenario::publicAddress();
// A pass on the LAN takes well under a second; a failed one waits out no timer of its own.
constexpr int kPassTimeoutMs = 20000;
// Long enough for a stray action or signal to show up after a pass.
constexpr int kSettleMs = 500;

using TaroRouterScenario::error;
using TaroRouterScenario::out;

// Address of the test's own side of the LAN as text. An entry with this client counts as the
// mapping's own, and one with another address as foreign.
QString own()
{
    return TaroTestLan::current().ownAddress.toString();
}

// Router answer describing an existing entry. A lease of 0 stands for a permanent entry, any other
// value for one that runs out.
QJsonObject entryOf(const QString &client, int enabled, int lease, int port = kPort)
{
    return out({ { QStringLiteral("NewInternalPort"), port },
        { QStringLiteral("NewInternalClient"), client }, { QStringLiteral("NewEnabled"), enabled },
        { QStringLiteral("NewPortMappingDescription"), kName },
        { QStringLiteral("NewLeaseDuration"), lease } });
}

// The connected router, which also connects on request; `changes` replaces single answers or
// adds scenario keys (the key "actions" is merged).
QJsonObject router(const QJsonObject &changes = QJsonObject())
{
    QJsonObject actions
        = TaroRouterScenario::connected().value(QStringLiteral("actions")).toObject();
    actions.insert(QStringLiteral("RequestConnection"), out({}));
    QJsonObject scenario;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // The "actions" key is held back here: copying it as it is would replace the whole set of
        // default answers instead of single ones.
        if (it.key() != QLatin1String("actions"))
            scenario.insert(it.key(), it.value());
    }
    const QJsonObject changed = changes.value(QStringLiteral("actions")).toObject();
    // Inserting over an existing key replaces it, so a row that changes GetStatusInfo keeps the
    // connected answers for the other actions.
    for (auto it = changed.begin(); it != changed.end(); ++it)
        actions.insert(it.key(), it.value());
    scenario.insert(QStringLiteral("actions"), actions);
    return scenario;
}

// Changes for router() that touch one action. The answer may also be an array, whose elements
// serve successive calls: first call, first element.
QJsonObject answers(const QString &action, const QJsonValue &answer)
{
    return QJsonObject { { QStringLiteral("actions"), QJsonObject { { action, answer } } } };
}

QStringList mid(const QStringList &list, int from, int count = -1)
{
    // The explicit QStringList lets the result be joined with + to other lists even where
    // QList::mid() returns a plain QList<QString>. A count of -1 takes everything from `from` on.
    return QStringList(list.mid(from, count));
}

QStringList repeated(const QStringList &list, int times)
{
    QStringList result;
    for (int i = 0; i < times; ++i)
        result += list;
    return result;
}

// Queries that come before any mapping work. Rows cut this list short to show where a pass stops:
// mid(kChecks, 0, 2) means it ended after GetStatusInfo.
const QStringList kChecks { QStringLiteral("GetConnectionTypeInfo"),
    QStringLiteral("GetStatusInfo"), QStringLiteral("GetExternalIPAddress") };
// Rows slice this list by index: 0 to 2 are the checks, 3 the query, 4 the add and 5 the
// subscription. mid(kMainPath, 0, 5) is thus a full pass without SUBSCRIBE. Inserting an action
// shifts all those slices.
const QStringList kMainPath = kChecks
    + QStringList { QStringLiteral("GetSpecificPortMappingEntry"), QStringLiteral("AddPortMapping"),
          QStringLiteral("SUBSCRIBE") };
// Must match the text built in startMapping(): 0 for TCP, then the internal port, then the
// external one.
const QString kMapped = QStringLiteral("portUpdated 0 8200 8200");
const QString kCompleted = QStringLiteral("updateCompleted");
const QString kAddressUpdated = QStringLiteral("externalAddressUpdated");

} // namespace

class TestPortMapping : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void plansRemovalsFirst();
    void scenario_data();
    void scenario();
    void updatesFromAnotherThreadWhileRoutersComeAndGo();

private:
    QStringList actions() const;
    bool startMapping(int discoveryWindowMs, int renewIntervalMs);

    // The logger exists before the mapping starts, so that the lines of the first pass are
    // recorded too.
    std::unique_ptr<TaroRecordingLogger> m_log;
    std::unique_ptr<TaroFakeRouter> m_router;
    std::unique_ptr<TaroNetConfigPortMapping> m_mapping;
    // Signals as text in order of arrival; compared as a whole, so an extra or repeated signal
    // fails a row.
    QStringList m_signals;
};

void TestPortMapping::init()
{
    // A failure here makes Qt Test skip the test function, so no search for routers starts outside
    // the private LAN.
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    m_log = std::make_unique<TaroRecordingLogger>();
    // One test object serves all rows, so signals of the row before must go.
    m_signals.clear();
}

void TestPortMapping::cleanup()
{
    // The mapping goes first, while the router and the logger it works with still exist.
    m_mapping.reset();
    m_router.reset();
    m_log.reset();
}

// The SOAP actions in order, then one "SUBSCRIBE" per subscription.
QStringList TestPortMapping::actions() const
{
    // Since subscriptions are appended last, the place of "SUBSCRIBE" in an expected list says
    // nothing about when it happened, only how often. A row with two passes and one subscription
    // has it after the actions of both passes.
    QStringList names = m_router->actions();
    for (int i = 0; i < m_router->records(QStringLiteral("subscribe")).size(); ++i)
        names.append(QStringLiteral("SUBSCRIBE"));
    return names;
}

// Sets up the mapping, asks for TCP port 8200 and starts the first pass. False means that the
// mapping was not taken as new or that update() refused.
bool TestPortMapping::startMapping(int discoveryWindowMs, int renewIntervalMs)
{
    m_mapping = std::make_unique<TaroNetConfigPortMapping>();
    m_mapping->setDiscoveryWindow(discoveryWindowMs);
    m_mapping->setRenewInterval(renewIntervalMs);
    // All three signals are connected before update() is called, because update() can emit
    // updateCompleted before it returns.
    connect(m_mapping.get(), &TaroNetConfigPortMapping::portUpdated, this,
        [this](bool udp, int port, int ext) {
            m_signals.append(
                QStringLiteral("portUpdated %1 %2 %3").arg(udp ? 1 : 0).arg(port).arg(ext));
        });
    connect(m_mapping.get(), &TaroNetConfigPortMapping::externalAddressUpdated, this,
        [this] { m_signals.append(kAddressUpdated); });
    connect(m_mapping.get(), &TaroNetConfigPortMapping::updateCompleted, this,
        [this] { m_signals.append(kCompleted); });
    if (!m_mapping->addMapping(kName, kPort, false))
        return false;
    return m_mapping->update(false);
}

// planRequests() takes the recorded entries, the wanted ones and an optional renewal flag, and
// returns the requests in the order to send them. A name of "!" marks a removal; any other name
// marks an add.
void TestPortMapping::plansRemovalsFirst()
{
    const TaroPortMappingEntry a { QStringLiteral("a"), false, 80, 80 };
    const TaroPortMappingEntry b { QStringLiteral("b"), true, 81, 81 };
    const TaroPortMappingEntry c { QStringLiteral("c"), false, 82, 90 };
    // Same as `a` but for its name. It yields no request below, so a new name alone does not cause
    // a mapping to be made again.
    const TaroPortMappingEntry renamedA { QStringLiteral("x"), false, 80, 80 };
    const auto plan = TaroNetConfigPortMapping::planRequests({ a, b, c }, { renamedA, b });
    QCOMPARE(plan.size(), 1);
    QCOMPARE(plan.first().name, QStringLiteral("!"));
    // Equality leaves the name out: the planned entry is named "!" and still equals c.
    QCOMPARE(plan.first(), c);
    const auto both = TaroNetConfigPortMapping::planRequests({ a, c }, { b });
    QCOMPARE(both.size(), 3);
    QCOMPARE(both.at(0), c); // reverse order of the recorded list
    QCOMPARE(both.at(1), a);
    QCOMPARE(both.at(2).name, QStringLiteral("b"));
    // With the renewal flag, an entry both recorded and wanted is requested again as an add.
    // Without it, such an entry gives nothing, as b shows in the first plan.
    const auto renewal = TaroNetConfigPortMapping::planRequests({ a }, { a }, true);
    QCOMPARE(renewal.size(), 1);
    QCOMPARE(renewal.first().name, QStringLiteral("a"));
}

void TestPortMapping::scenario_data()
{
    // `then` names the disturbance that scenario() carries out; empty means none. Actions and
    // signals must match exactly and in order, while `logs` lists lines that must appear somewhere
    // among the messages.
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QString>("then");
    QTest::addColumn<QStringList>("expectedActions");
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<QStringList>("logs");
    const QString added = QStringLiteral("upnp <- AddPortMapping = OK");

    // Error 714 is the good case here: the router has no entry for 8200, so the port is free and
    // the add follows.
    QTest::newRow("main path")
        << router() << QString() << kMainPath << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp -> GetConnectionTypeInfo"),
               QStringLiteral("upnp <- GetConnectionTypeInfo = IP_Routed"),
               QStringLiteral("upnp -> GetStatusInfo"),
               QStringLiteral("upnp <- GetStatusInfo = Connected"),
               QStringLiteral("upnp -> GetExternalIPAddress"),
               QStringLiteral("upnp <- GetExternalIPAddress = 203.0.113.7"),
               QStringLiteral("upnp -> GetSpecificPortMappingEntry (TCP 8200)"),
               QStringLiteral(
                   "upnp <- GetSpecificPortMappingEntry (err: 714) = NoSuchEntryInArray"),
               QStringLiteral("upnp -> AddPortMapping (TCP %1 : 8200 -> 8200) [PlumeServer]")
                   .arg(own()),
               added, QStringLiteral("upnp config completed") };
    // A bridged connection ends the pass after the first check, with no mapping and no
    // subscription, yet updateCompleted still comes.
    QTest::newRow("bridged connection")
        << router(answers(QStringLiteral("GetConnectionTypeInfo"),
               out({ { QStringLiteral("NewConnectionType"), QStringLiteral("IP_Bridged") } })))
        << QString() << mid(kChecks, 0, 1) << QStringList { kCompleted }
        << QStringList { QStringLiteral("upnp <- GetConnectionTypeInfo = IP_Bridged") };
    // Only "Disconnected" leads to RequestConnection; this status ends the pass at once.
    QTest::newRow("unconfigured") << router(answers(QStringLiteral("GetStatusInfo"),
        out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("unconfigured") } })))
                                  << QString() << mid(kChecks, 0, 2) << QStringList { kCompleted }
                                  << QStringList { QStringLiteral(
                                         "upnp <- GetStatusInfo = unconfigured") };
    // An answer without NewConnectionStatus reads as empty text and is treated like an unusable
    // status, not like a connected one.
    QTest::newRow("empty status") << router(answers(QStringLiteral("GetStatusInfo"), out({})))
                                  << QString() << mid(kChecks, 0, 2) << QStringList { kCompleted }
                                  << QStringList { QStringLiteral("upnp <- GetStatusInfo = ") };
    const QJsonObject disconnected
        = out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("Disconnected") } });
    QJsonObject connects = router(answers(QStringLiteral("GetStatusInfo"), disconnected));
    // After a successful RequestConnection the pass goes on with GetExternalIPAddress, index 2 of
    // the main path; the status is not asked a second time.
    QTest::newRow("disconnected, connecting works")
        << connects << QString()
        << mid(kChecks, 0, 2) + QStringList { QStringLiteral("RequestConnection") }
            + mid(kMainPath, 2)
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp -> RequestConnection"),
               QStringLiteral("upnp <- RequestConnection = OK") };
    QJsonObject failsToConnect = router(QJsonObject { { QStringLiteral("actions"),
        QJsonObject { { QStringLiteral("GetStatusInfo"), disconnected },
            { QStringLiteral("RequestConnection"),
                error(704, QStringLiteral("ConnectionSetupFailed")) } } } });
    // A refused connection request ends the pass: no address query, no mapping, only the
    // completion signal.
    QTest::newRow("disconnected, connecting fails")
        << failsToConnect << QString()
        << mid(kChecks, 0, 2) + QStringList { QStringLiteral("RequestConnection") }
        << QStringList { kCompleted }
        << QStringList { QStringLiteral(
               "upnp <- RequestConnection (err: 704) = ConnectionSetupFailed") };
    // The address is not needed for mapping: without the action the pass goes straight on to the
    // entry query at index 3, and externalAddress() stays null.
    QTest::newRow("no GetExternalIPAddress action")
        << router(QJsonObject { { QStringLiteral("missingActions"),
               QJsonArray { QStringLiteral("GetExternalIPAddress") } } })
        << QStringLiteral("no address") << mid(kChecks, 0, 2) + mid(kMainPath, 3)
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp <- GetExternalIPAddress (err) = no action"), added };
    // An enabled, permanent entry for this host is kept as it is: nothing is added, but
    // portUpdated is still reported because the port is mapped.
    QTest::newRow("own entry enabled")
        << router(answers(QStringLiteral("GetSpecificPortMappingEntry"), entryOf(own(), 1, 0)))
        << QString()
        << kChecks
            + QStringList { QStringLiteral("GetSpecificPortMappingEntry"),
                  QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral(
               "upnp <- GetSpecificPortMappingEntry = <1> %1 : 8200 [PlumeServer] (lease: 0)")
                             .arg(own()) };
    // A disabled entry of this host is deleted before the add, rather than added over.
    QTest::newRow("own entry disabled")
        << router(answers(QStringLiteral("GetSpecificPortMappingEntry"), entryOf(own(), 0, 0)))
        << QString()
        << kChecks
            + QStringList { QStringLiteral("GetSpecificPortMappingEntry"),
                  QStringLiteral("DeletePortMapping"), QStringLiteral("AddPortMapping"),
                  QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp -> DeletePortMapping (TCP 8200)"),
               QStringLiteral("upnp <- DeletePortMapping = OK"), added };
    // A lease of 1200 seconds would run out, so the entry is added again. Unlike a disabled one it
    // is not deleted first.
    QTest::newRow("own entry with a finite lease is renewed")
        << router(answers(QStringLiteral("GetSpecificPortMappingEntry"), entryOf(own(), 1, 1200)))
        << QString() << kMainPath << QStringList { kMapped, kCompleted } << QStringList { added };
    const QString other = QStringLiteral("10.99.0.5");
    QTest::newRow("another host's entry")
        << router(answers(QStringLiteral("GetSpecificPortMappingEntry"),
               QJsonArray {
                   entryOf(other, 1, 0), error(714, QStringLiteral("NoSuchEntryInArray")) }))
        << QString()
        << kChecks
            + QStringList { QStringLiteral("GetSpecificPortMappingEntry"),
                  QStringLiteral("GetSpecificPortMappingEntry"), QStringLiteral("AddPortMapping"),
                  QStringLiteral("SUBSCRIBE") }
        << QStringList { QStringLiteral("portUpdated 0 8200 8201"), kCompleted }
        << QStringList { QStringLiteral("upnp -> GetSpecificPortMappingEntry (TCP 8201)"),
               QStringLiteral("upnp -> AddPortMapping (TCP %1 : 8200 -> 8201) [PlumeServer]")
                   .arg(own()) };
    // Seven queries cover 8200 to 8206, then the search gives up. No portUpdated comes, but the
    // pass still subscribes and completes.
    QTest::newRow("another host's entry on every port")
        << router(answers(QStringLiteral("GetSpecificPortMappingEntry"), entryOf(other, 1, 0)))
        << QString()
        << kChecks + repeated({ QStringLiteral("GetSpecificPortMappingEntry") }, 7)
            + QStringList { QStringLiteral("SUBSCRIBE") }
        << QStringList { kCompleted }
        << QStringList { QStringLiteral("upnp -> GetSpecificPortMappingEntry (TCP 8206)") };
    // A conflict reported only by the add is handled like a taken port: query and add are tried
    // together on each of the seven ports.
    QTest::newRow("718 on every port")
        << router(answers(QStringLiteral("AddPortMapping"),
               error(718, QStringLiteral("ConflictInMappingEntry"))))
        << QString()
        << kChecks
            + repeated(
                { QStringLiteral("GetSpecificPortMappingEntry"), QStringLiteral("AddPortMapping") },
                7)
            + QStringList { QStringLiteral("SUBSCRIBE") }
        << QStringList { kCompleted }
        << QStringList { QStringLiteral(
                             "upnp -> AddPortMapping (TCP %1 : 8200 -> 8206) [PlumeServer]")
                             .arg(own()),
               QStringLiteral("upnp <- AddPortMapping (err: 718) = ConflictInMappingEntry") };
    // After error 725 the same port is added again without a new query. The "permanent" step makes
    // scenario() expect leases of 3600 and then 0.
    QTest::newRow("725: only permanent leases")
        << router(answers(QStringLiteral("AddPortMapping"),
               QJsonArray { error(725, QStringLiteral("OnlyPermanentLeasesSupported")), out({}) }))
        << QStringLiteral("permanent")
        << kChecks
            + QStringList { QStringLiteral("GetSpecificPortMappingEntry"),
                  QStringLiteral("AddPortMapping"), QStringLiteral("AddPortMapping"),
                  QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral(
                             "upnp <- AddPortMapping (err: 725) = OnlyPermanentLeasesSupported"),
               added };
    // GetStatusInfo is never answered, and the router says goodbye while the pass waits for it.
    // With no router left, the pass must complete without mapping anything.
    QTest::newRow("router leaves mid-pass as the last one")
        << router(answers(
               QStringLiteral("GetStatusInfo"), QJsonObject { { QStringLiteral("silent"), true } }))
        << QStringLiteral("leave") << mid(kChecks, 0, 2) << QStringList { kCompleted }
        << QStringList { QStringLiteral("upnp -> GetStatusInfo"),
               QStringLiteral("upnp config completed") };
    // Of two services in the same device only one is used, so the actions are those of a single
    // router.
    QTest::newRow("two WANIPConnection services in one device")
        << router(QJsonObject { { QStringLiteral("layout"), QStringLiteral("twoInOneDevice") } })
        << QString() << kMainPath << QStringList { kMapped, kCompleted } << QStringList { added };
    // Services in separate devices are both mapped, one after the other, and each gets its own
    // subscription. updateCompleted comes once, after the last.
    QTest::newRow("WANIPConnection services in two devices")
        << router(QJsonObject { { QStringLiteral("layout"), QStringLiteral("twoDevices") } })
        << QString()
        << mid(kMainPath, 0, 5) + mid(kMainPath, 0, 5)
            + QStringList { QStringLiteral("SUBSCRIBE"), QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kMapped, kCompleted } << QStringList { added };
    // An announcement of the device being worked on must not start a second run for it.
    QTest::newRow("router announced again while current")
        << router() << QStringLiteral("alive during") << kMainPath
        << QStringList { kMapped, kCompleted } << QStringList {};
    // The first connection service waits on a held answer while the second one is queued.
    const QJsonObject connected
        = out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("Connected") } });
    // "hold" keeps this answer back until the "release" command. The first service gets the held
    // answer, the second the plain one.
    QJsonObject held = connected;
    held.insert(QStringLiteral("hold"), true);
    // The device line must stay first in `logs`: scenario() counts logs.first() and expects it
    // twice, once per connection service.
    QTest::newRow("router announced again while queued")
        << router(QJsonObject { { QStringLiteral("layout"), QStringLiteral("twoDevices") },
               { QStringLiteral("actions"),
                   QJsonObject {
                       { QStringLiteral("GetStatusInfo"), QJsonArray { held, connected } } } } })
        << QStringLiteral("alive while queued")
        << mid(kMainPath, 0, 5) + mid(kMainPath, 0, 5)
            + QStringList { QStringLiteral("SUBSCRIBE"), QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp config device = Fake router 0 (Test) [%1]")
                             .arg(TaroTestLan::current().peerAddress.toString()),
               added };
    // The second pass sends the same five actions, but the existing subscription stays and
    // portUpdated is not repeated.
    QTest::newRow("renewal pass") << router() << QStringLiteral("renew")
                                  << mid(kMainPath, 0, 5) + mid(kMainPath, 0, 5)
            + QStringList { QStringLiteral("SUBSCRIBE") }
                                  << QStringList { kMapped, kCompleted, kCompleted }
                                  << QStringList { added };
    // An announcement after the pass adds no action, signal or subscription.
    QTest::newRow("router announced again while subscribed")
        << router() << QStringLiteral("alive") << kMainPath << QStringList { kMapped, kCompleted }
        << QStringList {};
    // The removal pass runs the three checks again and then deletes directly, without querying the
    // entry. A removal gives no portUpdated.
    QTest::newRow("removal pass") << router() << QStringLiteral("remove")
                                  << mid(kMainPath, 0, 5) + kChecks
            + QStringList { QStringLiteral("DeletePortMapping"), QStringLiteral("SUBSCRIBE") }
                                  << QStringList { kMapped, kCompleted, kCompleted }
                                  << QStringList { QStringLiteral(
                                                       "upnp -> DeletePortMapping (TCP 8200)"),
                                         QStringLiteral("upnp <- DeletePortMapping = OK") };
    // The only device on the LAN is of another type, so no action is sent. The "otherType" key
    // also tells scenario() to use a short discovery window.
    QTest::newRow("no router at all") << router(QJsonObject { { QStringLiteral("otherType"),
        QStringLiteral("urn:schemas-upnp-org:device:MediaServer:1") } })
                                      << QString() << QStringList {} << QStringList { kCompleted }
                                      << QStringList { QStringLiteral("upnp config completed") };
    // An address that differs from the stored one is taken over and reported by a signal of its
    // own.
    QTest::newRow("ExternalIPAddress event while idle")
        << router() << QStringLiteral("event new") << kMainPath
        << QStringList { kMapped, kCompleted, kAddressUpdated }
        << QStringList { QStringLiteral("upnp <= ExternalIPAddress = 198.51.100.9") };
    // The array lets the first pass through and leaves the renewal pass waiting on its second
    // action until the 10000 ms limit. The event falls into that wait.
    QTest::newRow("ExternalIPAddress event during a pass")
        << router(answers(QStringLiteral("GetStatusInfo"),
               QJsonArray {
                   out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("Connected") } }),
                   QJsonObject { { QStringLiteral("silent"), true } } }))
        << QStringLiteral("event during pass")
        << mid(kMainPath, 0, 5) + mid(kChecks, 0, 2) + QStringList { QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kCompleted, kCompleted }
        << QStringList { QStringLiteral(
               "upnp <- GetStatusInfo (err: -1) = no answer within 10000 ms") };
    // An event that repeats the known address is logged but emits no signal.
    QTest::newRow("ExternalIPAddress event with the stored address")
        << router() << QStringLiteral("event stored") << kMainPath
        << QStringList { kMapped, kCompleted }
        << QStringList { QStringLiteral("upnp <= ExternalIPAddress = 203.0.113.7") };
    // Nothing has changed, so the second update(false) completes without a single action to the
    // router.
    QTest::newRow("addMapping unchanged, then update(false)")
        << router() << QStringLiteral("unchanged") << kMainPath
        << QStringList { kMapped, kCompleted, kCompleted } << QStringList {};
    // Clearing forgets the recorded mapping, so adding the same one runs a full pass, with a new
    // portUpdated and a new subscription. No DeletePortMapping is sent in between.
    QTest::newRow("clearMappings, then the same addMapping")
        << router() << QStringLiteral("readd")
        << mid(kMainPath, 0, 5) + mid(kMainPath, 0, 5)
            + QStringList { QStringLiteral("SUBSCRIBE"), QStringLiteral("SUBSCRIBE") }
        << QStringList { kMapped, kCompleted, kMapped, kCompleted } << QStringList {};
}

// Plays one row. Disturbances meant for the first pass are sent before the wait for
// updateCompleted, the others after it; the recordings are compared only once everything has
// settled.
void TestPortMapping::scenario()
{
    QFETCH(QJsonObject, scenario);
    QFETCH(QString, then);
    QFETCH(QStringList, expectedActions);
    QFETCH(QStringList, expectedSignals);
    QFETCH(QStringList, logs);

    m_router = std::make_unique<TaroFakeRouter>();
    QVERIFY(m_router->start(scenario));
    const bool noRouter = scenario.contains(QStringLiteral("otherType"));
    // These two rows need a second pass without a request, so the renewal interval is one second.
    // An hour in the other rows keeps renewals out of their recordings.
    const bool renews
        = then == QLatin1String("renew") || then == QLatin1String("event during pass");
    // The 60 second window is longer than the 20 second pass timeout, so a pass that waited for
    // the window to end would fail. Without a router there is nothing else to end the wait, hence
    // one second.
    QVERIFY(startMapping(noRouter ? 1000 : 60000, renews ? 1000 : 3600000));

    if (then == QLatin1String("alive during")) {
        // One recorded action proves that the pass has reached this router, so the announcement
        // meets it as the current one.
        QVERIFY(m_router->waitForRecords(QStringLiteral("soap"), 1, kPassTimeoutMs));
        m_router->command("alive");
    }
    if (then == QLatin1String("leave")) {
        // The second action is the GetStatusInfo that gets no answer, so the goodbye arrives
        // during that wait.
        QVERIFY(m_router->waitForRecords(QStringLiteral("soap"), 2, kPassTimeoutMs));
        m_router->command("byebye");
    }
    if (then == QLatin1String("alive while queued")) {
        QVERIFY(m_router->waitForRecords(QStringLiteral("soap"), 2, kPassTimeoutMs));
        // Makes sure the pass really stands at the held answer; otherwise the second service might
        // no longer be queued when the announcement comes.
        QCOMPARE(m_mapping->step(), int(TaroNetConfigPortMapping::StepWaitStatus));
        m_router->command("alive");
        QVERIFY(m_router->waitForRecords(QStringLiteral("announced"), 1, kPassTimeoutMs));
        QTest::qWait(kSettleMs); // the announcement reaches the control point
        // Nothing started beside the outstanding action: the second service still waits.
        QCOMPARE(m_router->records(QStringLiteral("soap")).size(), 2);
        m_router->command("release");
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_signals.contains(kCompleted), kPassTimeoutMs);
    QTest::qWait(kSettleMs);

    // The seventh action is the silent GetStatusInfo of the renewal pass: five actions came from
    // the first pass, then GetConnectionTypeInfo and GetStatusInfo from the second.
    if (then == QLatin1String("event during pass")) {
        // The renewal pass waits on a silent router while the event comes: only logged.
        QVERIFY(m_router->waitForRecords(QStringLiteral("soap"), 7, kPassTimeoutMs));
        m_router->command("notify ExternalIPAddress 198.51.100.9");
        QVERIFY(m_router->waitForRecords(QStringLiteral("notify-sent"), 1, kPassTimeoutMs));
        QTRY_VERIFY(m_log->contains(QStringLiteral("upnp <= ExternalIPAddress = 198.51.100.9")));
        // The second completion comes only after the 10 second answer limit, which the 5 second
        // default of QTRY_COMPARE would not cover.
        QTRY_COMPARE_WITH_TIMEOUT(m_signals.count(kCompleted), 2, kPassTimeoutMs);
        m_mapping->clearMappings();
        QTest::qWait(kSettleMs);
        // The address of the first pass is still stored: the event during the pass did not replace
        // it.
        QCOMPARE(m_mapping->externalAddress(), QHostAddress(kPublic));
    } else if (renews) {
        // The renewal pass adds the recorded mapping again, without a new report.
        QTRY_COMPARE_WITH_TIMEOUT(m_signals.count(kCompleted), 2, kPassTimeoutMs);
        m_mapping->clearMappings(); // no further renewals
        QTest::qWait(kSettleMs);
    } else if (then == QLatin1String("remove")) {
        m_mapping->clearMappings();
        // With the wish list empty, this pass removes the recorded mapping. Nothing is then left
        // to keep, so the mapping object stops by itself.
        QVERIFY(m_mapping->update(false));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals.count(kCompleted), 2, kPassTimeoutMs);
        QTRY_VERIFY(!m_mapping->isStarted());
    } else if (then == QLatin1String("alive")) {
        m_router->command("alive");
        QTest::qWait(kSettleMs * 2);
    } else if (then.startsWith(QLatin1String("event"))) {
        // Only "event new" and "event stored" get here, since "event during pass" is caught by an
        // earlier branch. That branch must stay ahead of this one.
        const QByteArray value
            = then.endsWith(QLatin1String("new")) ? "198.51.100.9" : "203.0.113.7";
        m_router->command("notify ExternalIPAddress " + value);
        QVERIFY(m_router->waitForRecords(QStringLiteral("notify-sent"), 1, kPassTimeoutMs));
        QTRY_VERIFY(m_log->contains(QStringLiteral("upnp <= ExternalIPAddress = ") + value));
        QTest::qWait(kSettleMs);
        QCOMPARE(m_mapping->externalAddress(), QHostAddress(QString::fromLatin1(value)));
    } else if (then == QLatin1String("unchanged")) {
        // addMapping() returns false for a mapping that is already wanted; the same call after
        // clearMappings() returns true, as in the "readd" step.
        QVERIFY(!m_mapping->addMapping(kName, kPort, false));
        QVERIFY(m_mapping->update(false));
        // A plain comparison on purpose: waiting here would also accept a completion that comes
        // later through the event loop.
        QCOMPARE(m_signals.count(kCompleted), 2); // at once, on this thread
        QTest::qWait(kSettleMs);
    } else if (then == QLatin1String("readd")) {
        m_mapping->clearMappings();
        QVERIFY(m_mapping->addMapping(kName, kPort, false));
        QVERIFY(m_mapping->update(false));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals.count(kCompleted), 2, kPassTimeoutMs);
        QTest::qWait(kSettleMs);
    }

    QCOMPARE(actions(), expectedActions);
    QCOMPARE(m_signals, expectedSignals);
    const QStringList messages = m_log->messages(QByteArrayLiteral("net-config"));
    for (const QString &line : logs)
        QVERIFY2(
            messages.contains(line), qPrintable(line + QStringLiteral("\n") + messages.join('\n')));
    if (then == QLatin1String("alive while queued")) {
        // One pass per connection service, each mapped once.
        QCOMPARE(messages.count(logs.first()), 2);
        QCOMPARE(messages.count(QStringLiteral("upnp <- AddPortMapping = OK")), 2);
    }

    // Every query and add names the mapping exactly; adds ask for a lease.
    for (const QJsonObject &soap : m_router->records(QStringLiteral("soap"))) {
        const QString action = soap.value(QStringLiteral("action")).toString();
        const QJsonArray args = soap.value(QStringLiteral("args")).toArray();
        QStringList values;
        // Each argument is recorded as a pair of name and value in the order sent, so the checks
        // below go by position.
        for (const QJsonValue &arg : args)
            values.append(arg.toArray().at(1).toString());
        if (action == QLatin1String("GetSpecificPortMappingEntry")
            || action == QLatin1String("DeletePortMapping")) {
            // An empty remote host means any host in UPnP port mappings.
            QCOMPARE(values.value(0), QString());
            QVERIFY(values.value(1).toInt() >= kPort && values.value(1).toInt() <= kPort + 6);
            QCOMPARE(values.value(2), QStringLiteral("TCP"));
        } else if (action == QLatin1String("AddPortMapping")) {
            // Order of the eight: remote host, external port, protocol, internal port, internal
            // client, enabled, description, lease. The external port varies by row and is checked
            // through the signals and log lines.
            QCOMPARE(values.size(), 8);
            QCOMPARE(values.at(0), QString());
            QCOMPARE(values.at(2), QStringLiteral("TCP"));
            QCOMPARE(values.at(3), QString::number(kPort));
            QCOMPARE(values.at(4), own());
            QCOMPARE(values.at(5), QStringLiteral("1"));
            QCOMPARE(values.at(6), kName);
        }
    }
    const auto adds = m_router->records(QStringLiteral("soap"));
    QStringList leases;
    // The lease is argument 7, and its value is the second element of the pair. Rows without an
    // add leave the list empty, which passes the check below as 0 == 0.
    for (const QJsonObject &soap : adds) {
        if (soap.value(QStringLiteral("action")).toString() == QLatin1String("AddPortMapping"))
            leases.append(
                soap.value(QStringLiteral("args")).toArray().at(7).toArray().at(1).toString());
    }
    if (then == QLatin1String("permanent"))
        QCOMPARE(leases, (QStringList { QStringLiteral("3600"), QStringLiteral("0") }));
    else
        QVERIFY2(
            leases.count(QStringLiteral("3600")) == leases.size(), qPrintable(leases.join(' ')));

    // Addresses: handed on at the end of a pass that read one, without a signal.
    if (!noRouter && expectedActions.contains(QStringLiteral("SUBSCRIBE"))
        && then != QLatin1String("no address") && !then.startsWith(QLatin1String("event"))) {
        // A subscription marks a pass that got through the checks. Rows with events are left out
        // because they have compared the address themselves, one of them with a different value.
        QTRY_COMPARE(m_mapping->externalAddress(), QHostAddress(kPublic));
        QCOMPARE(m_mapping->internalAddress(), TaroTestLan::current().ownAddress);
    }
    if (then == QLatin1String("no address")
        || !expectedActions.contains(QStringLiteral("SUBSCRIBE")))
        QVERIFY(m_mapping->externalAddress().isNull());
}

// Three threads take part: this one commands the router, the configuration thread owns the
// mapping, and a plain std::thread calls its public methods. It must neither hang nor crash, and
// must still map a port afterwards.
void TestPortMapping::updatesFromAnotherThreadWhileRoutersComeAndGo()
{
    m_router = std::make_unique<TaroFakeRouter>();
    QVERIFY(m_router->start(router()));
    // Declared before the thread, so it outlives the thread whose signal handler counts it up.
    std::atomic<int> completed { 0 };
    QThread configurationThread;
    configurationThread.start();
    // Created without a parent, because moveToThread() refuses an object that has one.
    auto *mapping = new TaroNetConfigPortMapping;
    mapping->setDiscoveryWindow(300);
    mapping->moveToThread(&configurationThread);
    // Deleted on its own thread as that thread ends; the end is waited for on every way out.
    connect(&configurationThread, &QThread::finished, mapping, &QObject::deleteLater);
    // Runs before configurationThread is destroyed, even when a QVERIFY returns early; destroying
    // a QThread that still runs aborts the program. After a normal end, the second quit() and
    // wait() have no effect.
    auto stopThread = qScopeGuard([&configurationThread] {
        configurationThread.quit();
        configurationThread.wait(10000);
    });
    // The direct connection counts in the emitting thread, so the number is current even while
    // this thread is not running its event loop.
    connect(
        mapping, &TaroNetConfigPortMapping::updateCompleted, mapping, [&completed] { ++completed; },
        Qt::DirectConnection);

    // The server's thread asks while passes run and the router leaves and comes back.
    std::atomic<bool> done { false };
    // No QVERIFY may stand between here and join(): it would return with the thread still
    // joinable, and the std::thread destructor would then end the program.
    std::thread server([&] {
        for (int i = 0; !done; ++i) {
            if (i % 3 == 0)
                mapping->clearMappings();
            else
                mapping->addMapping(kName, kPort + i % 2, false);
            mapping->update(i % 2 == 0);
            mapping->externalAddress();
            QThread::msleep(7);
        }
    });
    // Even rounds send "byebye" and odd ones "alive". Round 7 is the last, so the router is
    // present for the final mapping; an odd number of rounds would leave it gone.
    for (int i = 0; i < 8; ++i) {
        m_router->command(i % 2 ? "alive" : "byebye");
        QTest::qWait(300);
    }
    done = true;
    server.join();

    // Settled: one more request maps the port again.
    mapping->clearMappings();
    mapping->addMapping(kName, kPort, false);
    // Read before update(), so that a completion arriving during the call already counts.
    const int before = completed;
    QVERIFY(mapping->update(true));
    // A completion alone could belong to a pass still under way from before, so the step must be
    // back at 0 as well.
    QTRY_VERIFY_WITH_TIMEOUT(completed > before && mapping->step() == 0, kPassTimeoutMs);
    QVERIFY(mapping->isStarted());
    std::atomic<bool> deleted { false };
    connect(
        mapping, &QObject::destroyed, mapping, [&deleted] { deleted = true; },
        Qt::DirectConnection);
    // The object is deleted on the thread it lives in, because deleting it from here could collide
    // with an event being delivered there. Its connection to QThread::finished goes with it, so it
    // is not deleted a second time.
    QMetaObject::invokeMethod(
        mapping, [mapping] { delete mapping; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(deleted, kPassTimeoutMs);
    // Stopped here as well as in the guard, because only here is the result of wait() checked.
    configurationThread.quit();
    QVERIFY(configurationThread.wait(10000));
}

// The .moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
TARO_LAN_TEST_MAIN(TestPortMapping)
#include "tst_portmapping.moc"

#ifndef TAROTESTLAN_H
#define TAROTESTLAN_H

#include <QHostAddress>
#include <QString>
#include <QStringList>

// A LAN of its own for a test: two fresh network namespaces joined by a veth pair. The test
// program re-runs itself inside the first ("own") namespace; the peer namespace holds what the
// test talks to (a fake router started through peerCommand). Nothing joins the namespace the
// test was started in, and both namespaces go when the run ends.
namespace TaroTestLan {

struct Lan
{
    QString ownNamespace;
    QString peerNamespace;
    QString ownLink;
    QString peerLink;
    QHostAddress ownAddress;
    QHostAddress peerAddress;
    int prefixLength = 24;
};

// In the starting namespace: makes the LAN, runs this program in it, removes the LAN and returns
// the program's exit code (1 when the LAN can't be made). Inside the LAN: returns -1.
int runInLan(int argc, char **argv);
bool isInside();
Lan current();

// The command line that runs `command` in the peer namespace.
QStringList peerCommand(const QStringList &command);
// Runs a command to its end; false (with its output in `output`) when it fails.
bool run(const QStringList &command, QString *output = nullptr);
// Links this test made besides the LAN's own (veths inside its namespace); they may be up.
void allowLink(const QString &name);

// Links that are up and are neither lo nor this test's own veths (PLUME_TEST_LINKS).
QStringList foreignLinks();
// Empty when servers may start; else why not, for the failure message.
QString refusalToServe();

} // namespace TaroTestLan

#define TARO_LAN_TEST_MAIN(TestObject)                                                             \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        const int outer = TaroTestLan::runInLan(argc, argv);                                       \
        if (outer >= 0)                                                                            \
            return outer;                                                                          \
        TaroTest::prepareEnvironment();                                                            \
        QCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#endif // TAROTESTLAN_H

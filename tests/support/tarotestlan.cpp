/*
 * Builds a two-namespace network with the ip tool and runs the test program again inside it. The
 * outer run makes the namespaces and the veth pair, starts the same executable through "ip netns
 * exec", waits and removes the namespaces. The two runs share state through environment variables:
 * one carries the LAN's names and marks the inner run, the other lists the links that may be up.
 * Inside, current() and peerCommand() read the first, and refusalToServe() checks the live links
 * against the second.
 */
#include "support/tarotestlan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>

#include <cstdio>

namespace TaroTestLan {

namespace {

// Four names separated by spaces, in the order current() reads them. That it is set at all is what
// isInside() tests.
const char *const kLanVariable = "PLUME_TEST_LAN";
// Link names separated by commas; allowLink() adds to it and foreignLinks() reads it.
const char *const kLinksVariable = "PLUME_TEST_LINKS";
// Both addresses must lie in one /24, the prefix runInLan() gives the links.
const QHostAddress kOwnAddress(QStringLiteral("10.66.0.1"));
const QHostAddress kPeerAddress(QStringLiteral("10.66.0.2"));

bool runQuiet(const QStringList &command)
{
    QString output;
    if (run(command, &output))
        return true;
    std::fprintf(stderr, "LAN set-up: %s failed: %s\n", qPrintable(command.join(QLatin1Char(' '))),
        qPrintable(output));
    return false;
}

} // namespace

// Merges error output into the normal output, so the text handed back tells why a command failed.
// The output is filled in on failure too. A command gets 10 seconds to start and 30 to end; past
// that it counts as failed, and the QProcess destructor kills it.
bool run(const QStringList &command, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.value(0), command.mid(1));
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(30000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool isInside()
{
    return qEnvironmentVariableIsSet(kLanVariable);
}

Lan current()
{
    const QStringList parts = qEnvironmentVariable(kLanVariable).split(QLatin1Char(' '));
    Lan lan;
    // Outside the LAN the variable is unset and splits into one empty part, so a Lan with empty
    // names and null addresses is returned.
    if (parts.size() != 4)
        return lan;
    lan.ownNamespace = parts.at(0);
    lan.peerNamespace = parts.at(1);
    lan.ownLink = parts.at(2);
    lan.peerLink = parts.at(3);
    lan.ownAddress = kOwnAddress;
    lan.peerAddress = kPeerAddress;
    return lan;
}

QStringList peerCommand(const QStringList &command)
{
    return QStringList { QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
        current().peerNamespace }
    + command;
}

// Kept in the environment rather than in a variable of this process, so programs started
// afterwards inherit the longer list. A name already listed isn't added twice.
void allowLink(const QString &name)
{
    QStringList links
        = qEnvironmentVariable(kLinksVariable).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!links.contains(name))
        links.append(name);
    qputenv(kLinksVariable, links.join(QLatin1Char(',')).toLocal8Bit());
}

QStringList foreignLinks()
{
    const QStringList allowed
        = qEnvironmentVariable(kLinksVariable).split(QLatin1Char(','), Qt::SkipEmptyParts)
        << QStringLiteral("lo");
    // Asked over netlink, so the answer is this namespace's (sysfs shows its mounter's).
    QStringList found;
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces()) {
        // Links that exist but are down don't count.
        if ((link.flags() & QNetworkInterface::IsUp) && !allowed.contains(link.name()))
            found.append(link.name());
    }
    return found;
}

QString refusalToServe()
{
    const QStringList links = foreignLinks();
    if (links.isEmpty())
        return QString();
    return QStringLiteral("refusing to serve while links other than lo and the test's veths are "
                          "up (%1); run the tests under 'unshare -n' as scripts/test.sh does")
        .arg(links.join(QStringLiteral(", ")));
}

int runInLan(int argc, char **argv)
{
    if (isInside())
        return -1;
    // Serves the outer run, which needs it for applicationFilePath(). The inner run has returned
    // above, so its main can make an application object of its own.
    QCoreApplication app(argc, argv);
    // Names unique per run: parallel tests each make their own LAN.
    const QString tag = QString::number(QRandomGenerator::system()->generate() & 0xffffff, 16)
                            .rightJustified(6, QLatin1Char('0'));
    const QString ownNs = QStringLiteral("plume-%1-a").arg(tag);
    const QString peerNs = QStringLiteral("plume-%1-b").arg(tag);
    // Linux allows 15 characters in a link name; "pv", the six digits and the side letter take 9,
    // as in pv001a2ba.
    const QString ownLink = QStringLiteral("pv%1a").arg(tag);
    const QString peerLink = QStringLiteral("pv%1b").arg(tag);
    const QString ip = QStringLiteral("ip");
    // The chain stops at the first command that fails. Both veth ends are created directly in
    // their namespaces, so the starting namespace gets no new link.
    bool made = runQuiet({ ip, QStringLiteral("netns"), QStringLiteral("add"), ownNs })
        && runQuiet({ ip, QStringLiteral("netns"), QStringLiteral("add"), peerNs })
        && runQuiet(
            { ip, QStringLiteral("link"), QStringLiteral("add"), ownLink, QStringLiteral("netns"),
                ownNs, QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                QStringLiteral("name"), peerLink, QStringLiteral("netns"), peerNs });
    const QList<QPair<QString, QPair<QString, QHostAddress>>> sides {
        { ownNs, { ownLink, kOwnAddress } }, { peerNs, { peerLink, kPeerAddress } }
    };
    // The link must be up before the route, as the kernel refuses a route over a link that is
    // down. The route is for multicast: without a default route, such packets would have no way
    // out. Once a step has failed, made stays false and the remaining commands are skipped.
    for (const auto &side : sides) {
        const QStringList in { ip, QStringLiteral("-n"), side.first };
        made = made
            && runQuiet(in
                + QStringList { QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                    QStringLiteral("up") })
            && runQuiet(in
                + QStringList { QStringLiteral("addr"), QStringLiteral("add"),
                    side.second.second.toString() + QStringLiteral("/24"), QStringLiteral("dev"),
                    side.second.first })
            && runQuiet(in
                + QStringList { QStringLiteral("link"), QStringLiteral("set"), side.second.first,
                    QStringLiteral("up") })
            && runQuiet(in
                + QStringList { QStringLiteral("route"), QStringLiteral("add"),
                    QStringLiteral("224.0.0.0/4"), QStringLiteral("dev"), side.second.first });
    }
    // Stays 1 unless the inner run ends normally with a code of its own.
    int code = 1;
    if (made) {
        QProcess test;
        // The inner run shares this process's input and output, so its results appear as if it had
        // been started directly.
        test.setProcessChannelMode(QProcess::ForwardedChannels);
        test.setInputChannelMode(QProcess::ForwardedInputChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kLanVariable),
            QStringList { ownNs, peerNs, ownLink, peerLink }.join(QLatin1Char(' ')));
        environment.insert(QString::fromLatin1(kLinksVariable),
            QStringList { ownLink, peerLink }.join(QLatin1Char(',')));
        test.setProcessEnvironment(environment);
        QStringList arguments { QStringLiteral("netns"), QStringLiteral("exec"), ownNs,
            QCoreApplication::applicationFilePath() };
        for (int i = 1; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        test.start(ip, arguments);
        // No time limit is set on the test itself. A crash has no usable exit code and is reported
        // as 1.
        if (test.waitForStarted(10000) && test.waitForFinished(-1))
            code = test.exitStatus() == QProcess::NormalExit ? test.exitCode() : 1;
        else
            std::fprintf(stderr, "LAN: the test did not run in %s\n", qPrintable(ownNs));
    } else {
        std::fprintf(stderr, "LAN: can't make the test's network namespaces (needs root)\n");
    }
    // Runs after failed set-ups as well, to clear away a half-made LAN; runQuiet() then merely
    // reports a namespace that doesn't exist. Deleting the namespaces takes the veth pair with
    // them.
    runQuiet({ ip, QStringLiteral("netns"), QStringLiteral("del"), ownNs });
    runQuiet({ ip, QStringLiteral("netns"), QStringLiteral("del"), peerNs });
    return code;
}

} // namespace TaroTestLan

#ifndef TAROROUTERDAEMONFIXTURE_H
#define TAROROUTERDAEMONFIXTURE_H

#include "support/tarofakerouter.h"

#include <QDBusMessage>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

// The daemon program with automatic port mapping on, in the test's LAN beside a fake router:
// its data root, settings and environment, and calls on its D-Bus peer address. A daemon still
// running at the end is killed before the router and the data root go.
class TaroRouterDaemonFixture
{
public:
    TaroRouterDaemonFixture();
    ~TaroRouterDaemonFixture();

    // Starts the router with `scenario` once the test runs in a LAN of its own where servers may
    // start; empty when it serves, else why not.
    QString startRouter(const QJsonObject &scenario);
    TaroFakeRouter &router() { return m_router; }
    QProcess &daemon() { return m_daemon; }
    // The daemon's HTTP port, chosen when it starts.
    int port() const { return m_port; }

    // The test's own environment with the data root, and the PIN and address look-ups pointed
    // at a closed port.
    QProcessEnvironment environment() const;
    // Writes the settings (the port, no PIN, automatic mapping) and starts the daemon; false
    // (with the reason logged) when it did not start.
    bool startDaemon();
    bool startDaemon(const QProcessEnvironment &environment);
    void killDaemon();

    // The daemon's D-Bus peer address from its settings, kept once read; empty before it serves.
    QString dbusAddress();
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    // The daemon's log records of the network configuration, as "level message".
    QStringList netConfigLines();

private:
    QString settingsPath() const;

    TaroFakeRouter m_router;
    QTemporaryDir m_root;
    QProcess m_daemon;
    int m_port = 0;
    QString m_address;
};

#endif // TAROROUTERDAEMONFIXTURE_H

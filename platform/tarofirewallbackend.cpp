/*
 * Hands out one process-wide firewall backend: the replacement if one is set, else a built-in one
 * made on first use.
 */
#include "platform/tarofirewallbackend.h"

#include "platform/tarolinuxfirewallbackend.h"

#include <QMutex>

namespace {

QMutex g_firewallMutex; // guards g_firewallBackend
TaroFirewallBackend *g_firewallBackend = nullptr;

} // namespace

TaroFirewallBackend::~TaroFirewallBackend() = default;

TaroFirewallBackend *firewallBackend()
{
    static TaroLinuxFirewallBackend system;
    QMutexLocker lock(&g_firewallMutex);
    return g_firewallBackend ? g_firewallBackend : &system;
}

void setFirewallBackend(TaroFirewallBackend *backend)
{
    QMutexLocker lock(&g_firewallMutex);
    // Not owned: the backend it replaces isn't deleted here.
    g_firewallBackend = backend;
}

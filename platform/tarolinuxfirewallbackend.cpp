/*
 * Answers every question with false and ignores every change, so it keeps no state and its calls
 * may come in any order.
 */
#include "platform/tarolinuxfirewallbackend.h"

bool TaroLinuxFirewallBackend::openPolicy()
{
    return false;
}

bool TaroLinuxFirewallBackend::openProfile()
{
    return false;
}

bool TaroLinuxFirewallBackend::isEnabled()
{
    return false;
}

bool TaroLinuxFirewallBackend::exceptionsNotAllowed()
{
    return false;
}

void TaroLinuxFirewallBackend::setExceptionsNotAllowed(bool) { }

bool TaroLinuxFirewallBackend::openAuthorizedApplications()
{
    return false;
}

bool TaroLinuxFirewallBackend::findApplication(const QString &, bool *enabled)
{
    // The caller may pass null; otherwise the flag is set to false, so it never keeps a stale
    // value when nothing is found.
    if (enabled)
        *enabled = false;
    return false;
}

void TaroLinuxFirewallBackend::setApplicationScope(const QString &, int) { }

void TaroLinuxFirewallBackend::setApplicationEnabled(const QString &, bool) { }

bool TaroLinuxFirewallBackend::addApplication(const Application &)
{
    return false;
}

#ifndef TAROLINUXFIREWALLBACKEND_H
#define TAROLINUXFIREWALLBACKEND_H

#include "platform/tarofirewallbackend.h"

// Linux has no per-program firewall list that a service adds itself to; the packet filter is
// the administrator's. It reports no policy, so the server logs that and goes on.
class TaroLinuxFirewallBackend : public TaroFirewallBackend
{
public:
    bool openPolicy() override;
    bool openProfile() override;
    bool isEnabled() override;
    bool exceptionsNotAllowed() override;
    void setExceptionsNotAllowed(bool notAllowed) override;
    bool openAuthorizedApplications() override;
    bool findApplication(const QString &imageFileName, bool *enabled) override;
    void setApplicationScope(const QString &imageFileName, int scope) override;
    void setApplicationEnabled(const QString &imageFileName, bool enabled) override;
    bool addApplication(const Application &application) override;
};

#endif // TAROLINUXFIREWALLBACKEND_H

#ifndef TAROFIREWALLBACKEND_H
#define TAROFIREWALLBACKEND_H

#include <QString>

// The system firewall as far as the server needs it: its policy and current profile, and the
// list of programs allowed to accept connections.
class TaroFirewallBackend
{
public:
    // One entry of the list of allowed programs.
    struct Application
    {
        QString name;
        QString imageFileName;
        int ipVersion = 2; // any IP version
        int scope = 0; // all addresses
        bool enabled = true;
    };

    virtual ~TaroFirewallBackend();

    // False when the firewall offers no policy (it is not installed).
    virtual bool openPolicy() = 0;
    // False when the policy has no current profile.
    virtual bool openProfile() = 0;
    virtual bool isEnabled() = 0;
    virtual bool exceptionsNotAllowed() = 0;
    virtual void setExceptionsNotAllowed(bool notAllowed) = 0;
    // False when the profile offers no list of allowed programs.
    virtual bool openAuthorizedApplications() = 0;
    // Whether the program is listed; `enabled` receives the state of its entry.
    virtual bool findApplication(const QString &imageFileName, bool *enabled) = 0;
    virtual void setApplicationScope(const QString &imageFileName, int scope) = 0;
    virtual void setApplicationEnabled(const QString &imageFileName, bool enabled) = 0;
    // False when a new entry could not be made to be added (nothing was added).
    virtual bool addApplication(const Application &application) = 0;
};

// The backend of this system (never null); tests replace it (null restores the system's).
TaroFirewallBackend *firewallBackend();
void setFirewallBackend(TaroFirewallBackend *backend);

#endif // TAROFIREWALLBACKEND_H

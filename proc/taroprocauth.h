#ifndef TAROPROCAUTH_H
#define TAROPROCAUTH_H

#include "proc/tarologinthrottle.h"
#include "proc/taroprochandler.h"

#include <QHostAddress>

class TaroUserRegistry;

// "/proc/auth": "login" opens the client's sealed credentials, checks them against the
// accounts (anyone may enter a server without accounts) and opens a client session whose id
// goes back sealed; "logout" ends the session. Requests carry a "magic" sealed with the
// handshake key. Failed logins are throttled per client address and per account name, and
// logged.
class TaroProcAuth : public TaroProcHandler
{
public:
    // The screen taken for a client that tells none, and the largest side believed of one that
    // does: the media commands size pictures and streams from it.
    static constexpr int kDefaultScreenWidth = 800;
    static constexpr int kDefaultScreenHeight = 480;
    static constexpr int kMaxScreenSide = 16384;
    // Android SDK levels believed; beyond, the client is taken for the newest.
    static constexpr int kMaxAndroidSdk = 1000;

    // `users` is not owned and outlives the handler.
    TaroProcAuth(const QRegularExpression &path, TaroUserRegistry *users);
    ~TaroProcAuth() override;

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    // A login from the peer of the request this thread is answering.
    bool login(QVariantMap &map);
    bool login(QVariantMap &map, const QHostAddress &peer);
    bool logout(QVariantMap &map);

    TaroLoginThrottle &loginThrottle() { return m_throttle; }

private:
    TaroUserRegistry *const m_users;
    TaroLoginThrottle m_throttle; // guards itself
};

#endif // TAROPROCAUTH_H

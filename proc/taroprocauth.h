#ifndef TAROPROCAUTH_H
#define TAROPROCAUTH_H

#include "proc/taroprochandler.h"

class TaroUserRegistry;

// "/proc/auth": "login" opens the client's sealed credentials, checks them against the
// accounts (anyone may enter a server without accounts) and opens a client session whose id
// goes back sealed; "logout" ends the session. Requests carry a "magic" sealed with the
// handshake key.
class TaroProcAuth : public TaroProcHandler
{
public:
    static constexpr char kActionLogin[] = "login";
    static constexpr char kActionLogout[] = "logout";
    static constexpr char kKeyAuth[] = "auth";
    static constexpr char kKeyScreenWidth[] = "screen-width";
    static constexpr char kKeyScreenHeight[] = "screen-height";
    static constexpr char kKeyAndroidSdk[] = "android-sdk";
    static constexpr char kKeyPlatform[] = "platform";
    static constexpr char kKeyPlatformVersion[] = "platform-version";
    static constexpr char kKeyServerPin[] = "server-pin";
    static constexpr char kKeyServerLocalAddress[] = "server-local-address";
    static constexpr char kKeyServerLocalPort[] = "server-local-port";
    static constexpr char kKeyServerExternalAddress[] = "server-external-address";
    static constexpr char kKeyServerExternalPort[] = "server-external-port";
    static constexpr char kErrAuthRequired[] = "err.auth.required";
    static constexpr char kErrAuthInvalidUser[] = "err.auth.invalid.user";
    static constexpr char kErrAuthInvalidPass[] = "err.auth.invalid.pass";
    // Client-session properties written at login.
    static constexpr char kPropertyClientVersion[] = "client-version";
    static constexpr char kPropertyScreenSize[] = "screen-size";
    static constexpr char kPropertyPlatformAndroid[] = "platform-android";

    // `users` is not owned and outlives the handler.
    TaroProcAuth(const QRegularExpression &path, TaroUserRegistry *users);
    ~TaroProcAuth() override;

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    bool login(QVariantMap &map);
    bool logout(QVariantMap &map);

private:
    TaroUserRegistry *const m_users;
};

#endif // TAROPROCAUTH_H

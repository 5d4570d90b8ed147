#ifndef TAROPROCHELLO_H
#define TAROPROCHELLO_H

#include "proc/taroprochandler.h"

class TaroNetServer;
class TaroUserRegistry;

// "/proc/hello": tells a client who the server is, refuses protocol versions it can't speak,
// and hands out the handshake key sealed with the daemon key. Its request "magic" is checked
// with the daemon key.
class TaroProcHello : public TaroProcHandler
{
public:
    // The protocol this server speaks; clients from the oldest accepted version on may talk.
    static constexpr int kProtocolVersion = 35;
    static constexpr int kOldestRefusedVersion = 3;

    // `users` is not owned and outlives the handler.
    TaroProcHello(const QRegularExpression &path, TaroUserRegistry *users);
    ~TaroProcHello() override;

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;
    // The daemon key, loaded once from its setting (the shipped option by default).
    TaroRsaKey *rsaKey() override;

    // The client's protocol version: "protocol-version", or "version" when that is absent or 0.
    static int clientVersion(const QVariantMap &map);
    // Writes the server's facts, then tests the client's protocol version; false with "error"
    // set when the client is refused. Login answers with the same facts and test.
    static bool writeServerFacts(TaroNetServer *server, TaroUserRegistry *users, QVariantMap &map);

private:
    TaroUserRegistry *const m_users;
};

#endif // TAROPROCHELLO_H

#ifndef TAROINFOSERVERFIXTURE_H
#define TAROINFOSERVERFIXTURE_H

#include <QtGlobal>

#include <memory>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetServer;
class TaroUserRegistry;

// The info command as clients reach it: the registries of accounts and shared folders, the
// metadata file of the test's data root, and a server on 127.0.0.1 with "/proc/info" registered.
// The registries come first, so a test makes its accounts and folders before the server starts.
class TaroInfoServerFixture
{
public:
    TaroInfoServerFixture();
    ~TaroInfoServerFixture();

    // Creates the account and shared folder registries, empty.
    void openRegistries();
    // Opens the metadata file and starts the server with the command over the registries;
    // false when it does not listen.
    bool start();
    // Stops the server and waits until it stopped listening.
    bool stop();

    TaroUserRegistry *users() const { return m_users.get(); }
    TaroFileRegistry *files() const { return m_files.get(); }
    TaroMetaRegistry *meta() const { return m_meta.get(); }
    TaroNetServer *server() const { return m_server.get(); }
    int port() const { return m_port; }

private:
    Q_DISABLE_COPY(TaroInfoServerFixture)

    // Declared in the order they are made, so the server goes before the registries its
    // command reads.
    std::unique_ptr<TaroUserRegistry> m_users;
    std::unique_ptr<TaroFileRegistry> m_files;
    std::unique_ptr<TaroMetaRegistry> m_meta;
    std::unique_ptr<TaroNetServer> m_server;
    int m_port = 0;
};

#endif // TAROINFOSERVERFIXTURE_H

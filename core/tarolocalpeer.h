#ifndef TAROLOCALPEER_H
#define TAROLOCALPEER_H

#include <QObject>
#include <QScopedPointer>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One instance per id and folder: the first peer holds a lock file in the folder and listens on
// a local socket beside it, open to its own account only; later peers find the lock taken and
// can send the first one a short message (such as "!ACTIVATE"). Lives on the thread that made
// it.
class TaroLocalPeer : public QObject
{
    Q_OBJECT
public:
    // The message a later instance sends to bring the first one forward.
    static const char kActivateMessage[];

    // `applicationId` names the lock and the socket; empty gives the program's file name.
    // `folder` holds them; empty gives the data folder.
    explicit TaroLocalPeer(QObject *parent = nullptr, const QString &applicationId = QString(),
        const QString &folder = QString());
    ~TaroLocalPeer() override;

    // True when another instance holds the lock. The first call decides: it takes the lock and
    // starts listening when it is free, and later calls give the same answer.
    bool isClient();
    // Sends `message` to the instance holding the lock and waits at most `timeout` ms for its
    // acknowledgement; false when this is that instance or it did not answer.
    bool sendMessage(const QString &message, int timeout);

    QString applicationId() const;
    QString lockFilePath() const;
    QString socketName() const;

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void acceptConnections();
    void readMessage(QLocalSocket *socket);

    QString m_id;
    QString m_lockPath;
    QString m_socketName;
    QScopedPointer<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    enum class Role { Unknown, Server, Client } m_role = Role::Unknown;
};

#endif // TAROLOCALPEER_H

#ifndef TARONETSESSION_H
#define TARONETSESSION_H

#include "net/taronetuser.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QVariant>
#include <QWeakPointer>

class QMutex;
class TaroNetHandler;
class TaroNetServer;
class TaroNetSessionData;

// The server-side state of one logged-in client: user, idle times, properties, kept objects,
// named mutexes and the request handlers registered for it. Always held by shared pointer;
// used by many pool threads at once. Lock order: the server's session table, this session,
// the server's handler registry.
class TaroNetSession
{
public:
    static const int kDefaultTimeout = 600;

    TaroNetSession(TaroNetServer *server, const QByteArray &id);
    virtual ~TaroNetSession();

    TaroNetServer *server() const;
    QByteArray id() const;
    TaroNetUser user() const;
    void setUser(const TaroNetUser &user);
    int timeout() const;
    void setTimeout(int seconds);
    QDateTime created() const;
    QDateTime lastAccess() const;
    void touch();
    // More whole seconds than the timeout between the last access and `now`.
    bool isExpired(const QDateTime &now) const;
    // Takes the session out of the server's table; holders may go on using it.
    void close();

    // "/" and three groups of four digits that no registered handler serves yet.
    QString newHandlerUri(const QString &protocol);

    QVariant property(const QByteArray &key, const QVariant &defaultValue = QVariant()) const;
    bool hasProperty(const QByteArray &key) const;
    void setProperty(const QByteArray &key, const QVariant &value);
    void removeProperty(const QByteArray &key);

    QSharedPointer<TaroNetSessionData> data(const QByteArray &key) const;
    bool hasData(const QByteArray &key) const;
    void setData(const QByteArray &key, const QSharedPointer<TaroNetSessionData> &value);

    // The session's mutex of that name, made on first use; never locked by the session.
    QMutex *mutex(const QByteArray &name);

    // Keeps the handler weakly, replacing one with the same protocol and pattern, and
    // registers it with the server.
    void addHandler(const QSharedPointer<TaroNetHandler> &handler);
    // Entries of the handler list, dead ones included until the next addHandler.
    int handlerCount() const;

    // The current time of every session's clock; tests replace it (null restores).
    static QDateTime currentTime();
    static void setClock(QDateTime (*now)());

    // `groups` numbers from 1000 to 9999 joined without separators, drawn from a source
    // clients cannot predict: ids and handler paths are what a client proves itself with.
    static QByteArray drawGroups(int groups);

private:
    TaroNetServer *const m_server;
    const QByteArray m_id;
    mutable QReadWriteLock m_lock; // guards every field below
    TaroNetUser m_user;
    QDateTime m_created;
    QDateTime m_lastAccess;
    QHash<QByteArray, QVariant> m_properties;
    QHash<QByteArray, QSharedPointer<TaroNetSessionData>> m_data;
    QList<QWeakPointer<TaroNetHandler>> m_handlers;
    int m_timeout = kDefaultTimeout;
    QHash<QByteArray, QMutex *> m_mutexes; // owned
};

#endif // TARONETSESSION_H

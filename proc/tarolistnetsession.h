#ifndef TAROLISTNETSESSION_H
#define TAROLISTNETSESSION_H

#include "proc/tarolistsession.h"

#include <QSharedPointer>

class TaroNetSession;

// A client session of the server as the browsing code sees it. Holds the session for the
// length of one request.
class TaroListNetSession : public TaroListSession
{
public:
    explicit TaroListNetSession(const QSharedPointer<TaroNetSession> &session);

    QMutex *mutex(const QByteArray &name) override;
    QVariant property(const QByteArray &key, const QVariant &defaultValue) const override;
    void setProperty(const QByteArray &key, const QVariant &value) override;

private:
    const QSharedPointer<TaroNetSession> m_session;
};

#endif // TAROLISTNETSESSION_H

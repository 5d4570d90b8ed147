#include "proc/tarolistnetsession.h"

#include "net/taronetsession.h"

TaroListNetSession::TaroListNetSession(const QSharedPointer<TaroNetSession> &session)
    : m_session(session)
{
}

QMutex *TaroListNetSession::mutex(const QByteArray &name)
{
    return m_session->mutex(name);
}

QVariant TaroListNetSession::property(const QByteArray &key, const QVariant &defaultValue) const
{
    return m_session->property(key, defaultValue);
}

void TaroListNetSession::setProperty(const QByteArray &key, const QVariant &value)
{
    m_session->setProperty(key, value);
}

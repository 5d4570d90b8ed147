/*
 * Passes the listing's requests for mutexes and properties straight to the shared client session,
 * and has a picture handler made when links are asked for.
 */
#include "proc/tarolistnetsession.h"

#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttpimagehandler.h"
#include "net/taronetsession.h"

TaroListNetSession::TaroListNetSession(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
    : m_session(session)
    , m_files(files)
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

TaroProcPictureLinks TaroListNetSession::pictureLinks()
{
    // This must come first: the address is read from the session only after the handler exists,
    // and without one the links stay empty.
    if (!TaroHttpImageHandler::create(m_session, m_files))
        return TaroProcPictureLinks();
    return TaroProcPictureLinks::fromUri(
        m_session->property(TaroHandlerKind::HttpImage.uriProperty).toString());
}

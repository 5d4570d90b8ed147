#ifndef TAROLISTNETSESSION_H
#define TAROLISTNETSESSION_H

#include "proc/tarolistsession.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroNetSession;

// A client session of the server as the browsing code sees it. Holds the session for the
// length of one request.
class TaroListNetSession : public TaroListSession
{
public:
    // `files` is handed to the picture handler, which resolves the pictures through it.
    TaroListNetSession(const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    QMutex *mutex(const QByteArray &name) override;
    QVariant property(const QByteArray &key, const QVariant &defaultValue) const override;
    void setProperty(const QByteArray &key, const QVariant &value) override;
    // The session's picture handler, registered with the server on first use.
    TaroProcPictureLinks pictureLinks() override;

private:
    const QSharedPointer<TaroNetSession> m_session;
    TaroFileRegistry *const m_files; // not owned
};

#endif // TAROLISTNETSESSION_H

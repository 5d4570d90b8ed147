#ifndef TAROLISTSESSION_H
#define TAROLISTSESSION_H

#include "proc/taroprocpicturelinks.h"

#include <QByteArray>
#include <QVariant>

class QMutex;

// The part of a client session that browsing keeps state in: named mutexes and properties.
// The list command hands its client session over through this, so the listing itself does
// not depend on how the server keeps sessions. Implementations are used from any thread.
class TaroListSession
{
public:
    virtual ~TaroListSession();

    // The session's mutex of that name, made on first use; never null.
    virtual QMutex *mutex(const QByteArray &name) = 0;
    virtual QVariant property(
        const QByteArray &key, const QVariant &defaultValue = QVariant()) const = 0;
    virtual void setProperty(const QByteArray &key, const QVariant &value) = 0;

    // The session's picture address, under which its picture handler serves the pictures of
    // browsing replies; made on first use. By default the address is only drawn and kept in
    // the session; a session that can register handlers makes the handler here as well.
    virtual TaroProcPictureLinks pictureLinks();
};

#endif // TAROLISTSESSION_H

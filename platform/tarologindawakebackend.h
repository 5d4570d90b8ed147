#ifndef TAROLOGINDAWAKEBACKEND_H
#define TAROLOGINDAWAKEBACKEND_H

#include "platform/taroawakebackend.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

// Sleep inhibitors of systemd-logind: the inhibitor lasts while its file descriptor is open.
// Used from one thread at a time (the caller serialises).
class TaroLogindAwakeBackend : public TaroAwakeBackend
{
public:
    // `bus` is the bus logind listens on, the system bus in production.
    explicit TaroLogindAwakeBackend(const QDBusConnection &bus);
    ~TaroLogindAwakeBackend() override;

    bool inhibit(const QString &what, QString *error) override;
    bool release(QString *error) override;
    bool isHeld() const;

private:
    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_inhibitor;
};

#endif // TAROLOGINDAWAKEBACKEND_H

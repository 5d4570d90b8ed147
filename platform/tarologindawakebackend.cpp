/*
 * Holds a logind inhibitor by keeping the file descriptor that an Inhibit call over D-Bus returns.
 * Taking one stores the descriptor in a member, releasing clears that member, and whether it is
 * valid is the whole held state. A failed request leaves an inhibitor taken earlier in place.
 */
#include "platform/tarologindawakebackend.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>

namespace {
const char kService[] = "org.freedesktop.login1";
const char kPath[] = "/org/freedesktop/login1";
const char kInterface[] = "org.freedesktop.login1.Manager";
const char kMethod[] = "Inhibit";
const char kReason[] = "Serving media to clients";
const char kMode[] = "block";
const char kNoBus[] = "no system bus";
} // namespace

TaroAwakeBackend::~TaroAwakeBackend() = default;

TaroLogindAwakeBackend::TaroLogindAwakeBackend(const QDBusConnection &bus)
    : m_bus(bus)
{
}

TaroLogindAwakeBackend::~TaroLogindAwakeBackend() = default;

bool TaroLogindAwakeBackend::inhibit(const QString &what, QString *error)
{
    if (!m_bus.isConnected()) {
        if (error)
            *error = QString::fromLatin1(kNoBus);
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService),
        QLatin1String(kPath), QLatin1String(kInterface), QLatin1String(kMethod));
    call << what << QCoreApplication::applicationName() << QString::fromLatin1(kReason)
         << QString::fromLatin1(kMode);
    const QDBusReply<QDBusUnixFileDescriptor> reply = m_bus.call(call);
    // A reply can arrive without an error and still carry no usable descriptor; reply.error() is
    // then not valid, so the fixed text below stands in for its message.
    if (!reply.isValid() || !reply.value().isValid()) {
        if (error)
            *error = reply.error().isValid() ? reply.error().message()
                                             : QStringLiteral("no inhibitor returned");
        return false;
    }
    // The new inhibitor is held before the old one closes, so there is no gap.
    m_inhibitor = reply.value();
    return true;
}

bool TaroLogindAwakeBackend::release(QString *error)
{
    // Dropping the descriptor is local and asks logind nothing, so there is no error to report.
    Q_UNUSED(error)
    m_inhibitor = QDBusUnixFileDescriptor();
    return true;
}

bool TaroLogindAwakeBackend::isHeld() const
{
    return m_inhibitor.isValid();
}

#include "core/taroevent.h"

TaroEvent::TaroEvent(int code, const QMap<QString, QVariant> &data)
    : QEvent(eventType())
    , m_code(code)
    , m_data(data)
{
}

TaroEvent::~TaroEvent() = default;

QEvent::Type TaroEvent::eventType()
{
    // A function-local static is initialised exactly once, whatever thread comes first.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType(-1));
    return type;
}

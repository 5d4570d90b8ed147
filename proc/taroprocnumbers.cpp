#include "proc/taroprocnumbers.h"

#include <QString>

#include <cmath>

namespace {

// The value as a double; false when it holds no number. A text must hold a whole number when
// wholeText is set, as QVariant::toInt reads texts. Whole numbers beyond 2^53 lose their last
// digits, which no range here can tell apart.
bool numberOf(const QVariant &value, bool wholeText, double *number)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool: {
        bool ok = false;
        *number = value.toDouble(&ok);
        return ok && !std::isnan(*number);
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString().trimmed();
        bool ok = false;
        const qlonglong whole = text.toLongLong(&ok);
        if (ok) {
            *number = double(whole);
            return true;
        }
        if (wholeText)
            return false;
        *number = text.toDouble(&ok);
        return ok && !std::isnan(*number);
    }
    default:
        return false;
    }
}

} // namespace

int requestInt(const QVariantMap &map, QLatin1String key, int fallback, int min, int max)
{
    double number = 0;
    if (!numberOf(map.value(key), true, &number))
        return fallback;
    if (number <= min)
        return min;
    if (number >= max)
        return max;
    return int(std::llround(number));
}

double requestDouble(
    const QVariantMap &map, QLatin1String key, double fallback, double min, double max)
{
    double number = 0;
    if (!numberOf(map.value(key), false, &number))
        return fallback;
    if (number <= min)
        return min;
    if (number >= max)
        return max;
    return number;
}

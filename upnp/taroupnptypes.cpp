/*
 * Implements the value types that turn UPnP identifier text into checked objects and back, plus
 * the log filter the layer shares. Parsing never reports an error: text that does not fit leaves
 * an object whose kind is Undefined or whose text is empty, so callers test validity afterwards.
 * DiscoveryType builds on the other two parsers, cutting a combined name at its "::" and handing
 * the halves to Udn and ResourceType. The two log switches are process-wide state, read on each
 * message.
 */
#include "upnp/taroupnptypes.h"

#include "core/tarologger.h"

#include <QStringList>
#include <QUuid>

#include <atomic>

namespace TaroUpnp {

const char *const kLogTag = "upnp";

namespace {

// Atomic, so the switches can be changed on one thread while another is logging, without a lock.
std::atomic<bool> g_nonStdWarnings { true };
std::atomic<int> g_loggingLevel { int(LogLevel::Warning) };

} // namespace

void EnableNonStdBehaviourWarnings(bool enable)
{
    g_nonStdWarnings = enable;
}

bool nonStdBehaviourWarnings()
{
    return g_nonStdWarnings;
}

void SetLoggingLevel(int level)
{
    g_loggingLevel = level;
}

int loggingLevel()
{
    return g_loggingLevel;
}

void log(LogLevel level, const QString &message)
{
    // Lower numbers are more severe: at the default 3, Warning (3) passes and Information (4) is
    // dropped. A setting of 0 or less silences even Fatal.
    if (int(level) > g_loggingLevel)
        return;
    TaroLogLevel recordLevel = TaroLogDebug;
    switch (level) {
    case LogLevel::Fatal:
    case LogLevel::Critical:
        recordLevel = TaroLogError;
        break;
    case LogLevel::Warning:
        recordLevel = TaroLogWarning;
        break;
    case LogLevel::Information:
        recordLevel = TaroLogInfo;
        break;
    case LogLevel::Debug:
        recordLevel = TaroLogDebug;
        break;
    }
    taroLog(kLogTag, recordLevel, message);
}

void logNonStd(const QString &message)
{
    // Both switches apply, because log() filters again: at logging level 2 these warnings stay
    // hidden even when enabled.
    if (g_nonStdWarnings)
        log(LogLevel::Warning, message);
}

ResourceType::ResourceType(const QString &text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    // "urn:a:service:b:1" splits into exactly five parts. The members are set only after every
    // check has passed, so a rejected text leaves the default, invalid object.
    if (parts.size() != 5 || parts.at(0).compare(QLatin1String("urn"), Qt::CaseInsensitive) != 0)
        return;
    bool ok = false;
    const int version = parts.at(4).toInt(&ok);
    if (!ok || version < 1 || parts.at(1).isEmpty() || parts.at(3).isEmpty())
        return;
    if (parts.at(2) == QLatin1String("device"))
        m_kind = Device;
    else if (parts.at(2) == QLatin1String("service"))
        m_kind = Service;
    else
        return;
    m_domain = parts.at(1);
    m_name = parts.at(3);
    m_version = version;
}

QString ResourceType::toString() const
{
    if (!isValid())
        return QString();
    return QStringLiteral("urn:%1:%2:%3:%4")
        .arg(m_domain, m_kind == Device ? QStringLiteral("device") : QStringLiteral("service"),
            m_name)
        .arg(m_version);
}

bool ResourceType::compare(const ResourceType &other, VersionMatch match) const
{
    // An invalid `other` fails here too, since its kind differs from this valid one. Domain and
    // name are compared case-sensitively.
    if (!isValid() || m_kind != other.m_kind || m_domain != other.m_domain
        || m_name != other.m_name)
        return false;
    switch (match) {
    case VersionMatch::Ignore:
        return true;
    case VersionMatch::Exact:
        return m_version == other.m_version;
    // The direction matters: version 1 against an `other` of version 2 matches Inclusive, but not
    // EqualOrGreater.
    case VersionMatch::Inclusive:
        return m_version <= other.m_version;
    case VersionMatch::EqualOrGreater:
        return m_version >= other.m_version;
    }
    return false;
}

Udn::Udn(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Rewrites the prefix in lower case, so "UUID:ab" equals "uuid:ab"; the id keeps its case,
    // which equality respects. A bare "uuid:" stays invalid.
    if (trimmed.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive) && trimmed.size() > 5)
        m_text = QStringLiteral("uuid:") + trimmed.mid(5);
}

Udn Udn::createUdn()
{
    // QUuid adds braces by default, which would otherwise become part of the id.
    return Udn(QStringLiteral("uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

DiscoveryType::DiscoveryType(const ResourceType &type)
    : m_kind(type.isValid() ? Resource : Undefined)
    , m_type(type)
{
}

DiscoveryType DiscoveryType::fromText(const QString &text)
{
    DiscoveryType result;
    const QString trimmed = text.trimmed();
    if (trimmed == QLatin1String("ssdp:all")) {
        result.m_kind = All;
        return result;
    }
    if (trimmed == QLatin1String("upnp:rootdevice")) {
        result.m_kind = RootDevices;
        return result;
    }
    // In "uuid:ab::upnp:rootdevice" the separator is at 7, giving "uuid:ab" and "upnp:rootdevice".
    // Single colons do not split.
    const int separator = trimmed.indexOf(QLatin1String("::"));
    const QString first = separator < 0 ? trimmed : trimmed.left(separator);
    const QString rest = separator < 0 ? QString() : trimmed.mid(separator + 2);
    if (first.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) {
        result.m_udn = Udn(first);
        if (!result.m_udn.isValid())
            return DiscoveryType();
        if (rest.isEmpty()) {
            result.m_kind = SpecificDevice;
        } else if (rest == QLatin1String("upnp:rootdevice")) {
            result.m_kind = SpecificRootDevice;
        } else {
            result.m_type = ResourceType(rest);
            // With a bad type after a good uuid the kind is Undefined although the UDN stays set,
            // so check kind() before using udn().
            result.m_kind = result.m_type.isValid() ? SpecificResource : Undefined;
        }
        return result;
    }
    // A "::" is accepted only after a uuid; otherwise the result stays Undefined.
    if (separator >= 0)
        return result;
    result.m_type = ResourceType(trimmed);
    result.m_kind = result.m_type.isValid() ? Resource : Undefined;
    return result;
}

QString DiscoveryType::toString() const
{
    switch (m_kind) {
    case Undefined:
        return QString();
    case All:
        return QStringLiteral("ssdp:all");
    case RootDevices:
        return QStringLiteral("upnp:rootdevice");
    case SpecificDevice:
        return m_udn.toString();
    case SpecificRootDevice:
        return m_udn.toString() + QStringLiteral("::upnp:rootdevice");
    case Resource:
        return m_type.toString();
    case SpecificResource:
        return m_udn.toString() + QStringLiteral("::") + m_type.toString();
    }
    return QString();
}

ActionArgument::ActionArgument(
    const QString &name, const QString &relatedStateVariable, const QString &dataType)
    : m_name(name)
    , m_related(relatedStateVariable)
    , m_dataType(dataType)
{
}

bool ActionArguments::contains(const QString &name) const
{
    return get(name).isValid();
}

// Returns a copy of the first match, so changing it does not alter the list; setValue() does that.
ActionArgument ActionArguments::get(const QString &name) const
{
    for (const ActionArgument &argument : m_arguments) {
        if (argument.name() == name)
            return argument;
    }
    return ActionArgument();
}

bool ActionArguments::setValue(const QString &name, const QVariant &value)
{
    // Iterating by non-const reference detaches the implicitly shared vector, so other copies of
    // these arguments keep their old values.
    for (ActionArgument &argument : m_arguments) {
        if (argument.name() == name) {
            argument.setValue(value);
            return true;
        }
    }
    return false;
}

QStringList ActionArguments::names() const
{
    QStringList result;
    for (const ActionArgument &argument : m_arguments)
        result.append(argument.name());
    return result;
}

} // namespace TaroUpnp

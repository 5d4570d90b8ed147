#ifndef TAROUPNPTYPES_H
#define TAROUPNPTYPES_H

#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVector>

// The value types of our small UPnP layer (control-point side): resource and discovery types,
// unique device names, action arguments, and the layer's two log switches.
namespace TaroUpnp {

// Messages of the layer go to the process log under this tag.
extern const char *const kLogTag;

// Process-wide: messages about peers that bend the UPnP rules are logged only when enabled.
void EnableNonStdBehaviourWarnings(bool enable);
bool nonStdBehaviourWarnings();
// Process-wide: a message of the layer is logged when its level is at most this one
// (1 fatal, 2 critical, 3 warning, 4 information, 5 debug).
void SetLoggingLevel(int level);
int loggingLevel();

enum class LogLevel : int {
    Fatal = 1,
    Critical = 2,
    Warning = 3,
    Information = 4,
    Debug = 5,
};
void log(LogLevel level, const QString &message);
// A peer's deviation from the rules, logged as a warning when those warnings are enabled.
void logNonStd(const QString &message);

enum class VersionMatch : int {
    Ignore = 0,
    Exact = 1,
    Inclusive = 2, // the other's version or an older one
    EqualOrGreater = 3, // the other's version or a later one
};

// "urn:<domain>:device:<name>:<version>" or "urn:<domain>:service:<name>:<version>".
class ResourceType
{
public:
    enum Kind { Undefined, Device, Service };

    ResourceType() = default;
    explicit ResourceType(const QString &text);

    bool isValid() const { return m_kind != Undefined; }
    Kind kind() const { return m_kind; }
    QString domain() const { return m_domain; }
    QString typeName() const { return m_name; }
    int version() const { return m_version; }
    QString toString() const;
    // True when this is the same kind, domain and name as `other`, and the versions relate
    // as `match` says (EqualOrGreater: this version is `other`'s or later).
    bool compare(const ResourceType &other, VersionMatch match) const;

private:
    Kind m_kind = Undefined;
    QString m_domain;
    QString m_name;
    int m_version = 0;
};

// "uuid:<id>": a device's unique name.
class Udn
{
public:
    Udn() = default;
    explicit Udn(const QString &text);
    static Udn createUdn();

    bool isValid() const { return !m_text.isEmpty(); }
    QString toString() const { return m_text; }
    bool operator==(const Udn &other) const { return m_text == other.m_text; }
    bool operator!=(const Udn &other) const { return !(*this == other); }

private:
    QString m_text;
};

// What an SSDP search asks for or an announcement names (ST, NT, USN).
class DiscoveryType
{
public:
    enum Kind {
        Undefined,
        All,
        RootDevices,
        SpecificDevice,
        SpecificRootDevice,
        Resource,
        SpecificResource
    };

    DiscoveryType() = default;
    explicit DiscoveryType(const ResourceType &type);
    // Parses a USN ("uuid:x::urn:..."), an NT or an ST.
    static DiscoveryType fromText(const QString &text);

    Kind kind() const { return m_kind; }
    Udn udn() const { return m_udn; }
    ResourceType resourceType() const { return m_type; }
    QString toString() const;

private:
    Kind m_kind = Undefined;
    Udn m_udn;
    ResourceType m_type;
};

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;
};

// One argument of an action, as its SCPD declares it, with a value.
class ActionArgument
{
public:
    ActionArgument() = default;
    ActionArgument(
        const QString &name, const QString &relatedStateVariable, const QString &dataType);

    bool isValid() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }
    QString relatedStateVariable() const { return m_related; }
    QString dataType() const { return m_dataType; }
    QVariant value() const { return m_value; }
    void setValue(const QVariant &value) { m_value = value; }

private:
    QString m_name;
    QString m_related;
    QString m_dataType;
    QVariant m_value;
};

// The arguments of one direction of an action, in the SCPD's order.
class ActionArguments
{
public:
    ActionArguments() = default;
    explicit ActionArguments(const QVector<ActionArgument> &arguments)
        : m_arguments(arguments)
    {
    }

    int size() const { return m_arguments.size(); }
    const ActionArgument &at(int index) const { return m_arguments.at(index); }
    bool contains(const QString &name) const;
    // An invalid argument when there is none of that name.
    ActionArgument get(const QString &name) const;
    QVariant value(const QString &name) const { return get(name).value(); }
    // False when there is no argument of that name.
    bool setValue(const QString &name, const QVariant &value);
    QStringList names() const;

private:
    QVector<ActionArgument> m_arguments;
};

struct StateVariableEvent
{
    QVariant previousValue;
    QVariant newValue;
};

// Outcome codes of an action besides the UPnPError codes a device answers with.
enum ActionResult : int {
    ActionSuccess = 200,
    ActionInvalidAction = 401,
    ActionInvalidArgs = 402,
    ActionFailed = 501,
    ActionArgumentValueInvalid = 600,
    // Failures on our side of the exchange; never codes a device sends.
    ActionTimedOut = -1,
    ActionCommunicationsError = -2,
    ActionInvalidResponse = -3,
};

} // namespace TaroUpnp

Q_DECLARE_METATYPE(TaroUpnp::StateVariableEvent)

#endif // TAROUPNPTYPES_H

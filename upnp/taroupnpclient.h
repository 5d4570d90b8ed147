#ifndef TAROUPNPCLIENT_H
#define TAROUPNPCLIENT_H

#include "upnp/taroupnptypes.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

// The devices, services, actions and state variables a control point found. All of them live
// on the control point's thread and are owned by it (a root device owns its tree).
namespace TaroUpnp {

class ControlPoint;
class ClientDevice;
class ClientService;
class ClientAction;

struct DeviceInfo
{
    ResourceType deviceType;
    QString friendlyName;
    QString manufacturer;
    QString modelName;
    Udn udn;
};

struct ServiceInfo
{
    QString serviceId;
    ResourceType serviceType;
    QUrl scpdUrl;
    QUrl controlUrl;
    QUrl eventSubUrl;
};

// The outcome of one invocation.
class ClientActionOp
{
public:
    ClientActionOp() = default;
    ClientActionOp(
        int returnValue, const QString &errorDescription, const ActionArguments &outputs);

    // 200 on success; the device's UPnPError code, or one of ActionResult's own failures.
    int returnValue() const { return m_returnValue; }
    QString errorDescription() const { return m_errorDescription; }
    ActionArguments outputArguments() const { return m_outputs; }

private:
    int m_returnValue = ActionFailed;
    QString m_errorDescription;
    ActionArguments m_outputs;
};

class ClientStateVariable : public QObject
{
    Q_OBJECT
public:
    ClientStateVariable(
        const QString &name, const QString &dataType, bool evented, ClientService *parent);

    QString name() const { return m_name; }
    QString dataType() const { return m_dataType; }
    bool isEvented() const { return m_evented; }
    QVariant value() const { return m_value; }
    ClientService *parentService() const;
    // Stores an evented value; valueChanged only when it differs from the one held.
    void setValueFromEvent(const QString &text);

Q_SIGNALS:
    void valueChanged(
        const TaroUpnp::ClientStateVariable *variable, const TaroUpnp::StateVariableEvent &event);

private:
    const QString m_name;
    const QString m_dataType;
    const bool m_evented;
    QVariant m_value;
};

class ClientAction : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(ClientAction *action, const ClientActionOp &op)>;

    ClientAction(const QString &name, const ActionArguments &inputs, const ActionArguments &outputs,
        ClientService *parent);

    QString name() const { return m_name; }
    // The declared arguments, in the SCPD's order, with no values.
    ActionArguments inputArguments() const { return m_inputs; }
    ActionArguments outputArguments() const { return m_outputs; }
    ClientService *parentService() const;
    // Sends the action; `callback` runs exactly once on this object's thread with the outcome,
    // unless the device goes first. False when it could not be sent at all (callback not run).
    bool beginInvoke(const ActionArguments &inputs, const Callback &callback);

private:
    const QString m_name;
    const ActionArguments m_inputs;
    const ActionArguments m_outputs;
};

class ClientService : public QObject
{
    Q_OBJECT
public:
    ClientService(const ServiceInfo &info, ClientDevice *parent);

    ServiceInfo info() const { return m_info; }
    ClientDevice *parentDevice() const;
    QHash<QString, ClientAction *> actions() const { return m_actions; }
    QHash<QString, ClientStateVariable *> stateVariables() const { return m_variables; }
    bool isEvented() const;

    void addAction(ClientAction *action);
    void addStateVariable(ClientStateVariable *variable);

private:
    const ServiceInfo m_info;
    QHash<QString, ClientAction *> m_actions;
    QHash<QString, ClientStateVariable *> m_variables;
};

class ClientDevice : public QObject
{
    Q_OBJECT
public:
    ClientDevice(const DeviceInfo &info, const QList<QUrl> &locations, QObject *parent);

    DeviceInfo info() const { return m_info; }
    // Where the root device's description was read; shared by the whole tree.
    QList<QUrl> locations() const;
    QList<ClientService *> services() const { return m_services; }
    QList<ClientService *> servicesByType(const ResourceType &type, VersionMatch match) const;
    QList<ClientDevice *> embeddedDevices() const { return m_embedded; }
    ClientDevice *parentDevice() const;
    ClientDevice *rootDevice() const;
    // This device or one below it with that name; null when none.
    const ClientDevice *findDevice(const Udn &udn) const;
    ControlPoint *controlPoint() const;

    void addService(ClientService *service);
    void addEmbeddedDevice(ClientDevice *device);

private:
    const DeviceInfo m_info;
    const QList<QUrl> m_locations;
    QList<ClientService *> m_services;
    QList<ClientDevice *> m_embedded;
};

} // namespace TaroUpnp

Q_DECLARE_METATYPE(const TaroUpnp::ClientStateVariable *)

#endif // TAROUPNPCLIENT_H

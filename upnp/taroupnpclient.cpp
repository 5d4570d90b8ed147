/*
 * Holds the tree a control point builds for a device: devices own services and embedded devices,
 * services own actions and state variables, through QObject parentage. Calls that look upward
 * follow the parents, while the lists and hashes index the children for looking downward. An
 * invocation climbs from the action to the root device and is handed to the control point; event
 * text comes the other way and ends in valueChanged.
 */
#include "upnp/taroupnpclient.h"

#include "upnp/taroupnpcontrolpoint.h"
#include "upnp/taroupnpdescription.h"

namespace TaroUpnp {

ClientActionOp::ClientActionOp(
    int returnValue, const QString &errorDescription, const ActionArguments &outputs)
    : m_returnValue(returnValue)
    , m_errorDescription(errorDescription)
    , m_outputs(outputs)
{
}

ClientStateVariable::ClientStateVariable(
    const QString &name, const QString &dataType, bool evented, ClientService *parent)
    : QObject(parent)
    , m_name(name)
    , m_dataType(dataType)
    , m_evented(evented)
{
}

ClientService *ClientStateVariable::parentService() const
{
    // The constructor takes only a ClientService as parent, so the static cast holds as long as
    // nobody reparents the variable.
    return static_cast<ClientService *>(parent());
}

void ClientStateVariable::setValueFromEvent(const QString &text)
{
    const QVariant value = textToValue(text, m_dataType);
    // While no valid value is held, even an equal one is signalled; later a repeat, such as 1
    // after 1, stays silent.
    if (value == m_value && m_value.isValid())
        return;
    const StateVariableEvent event { m_value, value };
    // Stored before the signal, so a slot that calls value() reads the new one.
    m_value = value;
    Q_EMIT valueChanged(this, event);
}

ClientAction::ClientAction(const QString &name, const ActionArguments &inputs,
    const ActionArguments &outputs, ClientService *parent)
    : QObject(parent)
    , m_name(name)
    , m_inputs(inputs)
    , m_outputs(outputs)
{
}

ClientService *ClientAction::parentService() const
{
    return static_cast<ClientService *>(parent());
}

bool ClientAction::beginInvoke(const ActionArguments &inputs, const Callback &callback)
{
    // Null when the root's parent isn't a control point; the call then fails and the callback
    // isn't run.
    ControlPoint *point = parentService()->parentDevice()->controlPoint();
    return point && point->invoke(this, inputs, callback);
}

ClientService::ClientService(const ServiceInfo &info, ClientDevice *parent)
    : QObject(parent)
    , m_info(info)
{
}

ClientDevice *ClientService::parentDevice() const
{
    return static_cast<ClientDevice *>(parent());
}

bool ClientService::isEvented() const
{
    if (m_info.eventSubUrl.isEmpty())
        return false;
    for (const ClientStateVariable *variable : m_variables) {
        if (variable->isEvented())
            return true;
    }
    return false;
}

void ClientService::addAction(ClientAction *action)
{
    // A duplicate name replaces the entry, while the earlier action stays a child of its parent.
    m_actions.insert(action->name(), action);
}

void ClientService::addStateVariable(ClientStateVariable *variable)
{
    m_variables.insert(variable->name(), variable);
}

ClientDevice::ClientDevice(const DeviceInfo &info, const QList<QUrl> &locations, QObject *parent)
    : QObject(parent)
    , m_info(info)
    , m_locations(locations)
{
}

QList<QUrl> ClientDevice::locations() const
{
    return rootDevice()->m_locations;
}

QList<ClientService *> ClientDevice::servicesByType(
    const ResourceType &type, VersionMatch match) const
{
    QList<ClientService *> result;
    for (ClientService *service : m_services) {
        if (service->info().serviceType.compare(type, match))
            result.append(service);
    }
    return result;
}

ClientDevice *ClientDevice::parentDevice() const
{
    // Null for a root, whose parent is no device; that ends the climb in rootDevice().
    return qobject_cast<ClientDevice *>(parent());
}

ClientDevice *ClientDevice::rootDevice() const
{
    const ClientDevice *device = this;
    while (ClientDevice *up = device->parentDevice())
        device = up;
    return const_cast<ClientDevice *>(device);
}

const ClientDevice *ClientDevice::findDevice(const Udn &udn) const
{
    if (m_info.udn == udn)
        return this;
    for (const ClientDevice *embedded : m_embedded) {
        if (const ClientDevice *found = embedded->findDevice(udn))
            return found;
    }
    return nullptr;
}

ControlPoint *ClientDevice::controlPoint() const
{
    return qobject_cast<ControlPoint *>(rootDevice()->parent());
}

void ClientDevice::addService(ClientService *service)
{
    m_services.append(service);
}

void ClientDevice::addEmbeddedDevice(ClientDevice *device)
{
    m_embedded.append(device);
}

} // namespace TaroUpnp

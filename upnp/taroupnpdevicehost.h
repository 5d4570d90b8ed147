#ifndef TAROUPNPDEVICEHOST_H
#define TAROUPNPDEVICEHOST_H

#include "upnp/taroupnpclient.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The device side of our UPnP layer: hosts one root device described by files on disk, serves
// its description and SCPD over HTTP, answers its actions by SOAP and announces it by SSDP.
namespace TaroUpnp {

// Returns the UPnP status: 200 on success, else the UPnPError code answered as a fault.
using ActionInvoke = std::function<int(const ActionArguments &inputs, ActionArguments *outputs)>;
using ActionInvokes = QHash<QString, ActionInvoke>;
// Picks a search answer's delay in milliseconds from [0, bound).
using DelayPicker = std::function<int(int bound)>;
// Milliseconds on a monotonic clock.
using MonotonicClock = std::function<qint64()>;

class ServerService : public QObject
{
    Q_OBJECT
public:
    ServerService() = default;

    const ServiceInfo &info() const { return m_info; }
    // Actions of the SCPD without an entry here answer 401 (Invalid Action).
    virtual ActionInvokes createActionInvokes() { return ActionInvokes(); }

private:
    friend class DeviceHostPrivate;
    ServiceInfo m_info;
};

class ServerDevice : public QObject
{
    Q_OBJECT
public:
    ServerDevice() = default;

    const DeviceInfo &info() const { return m_info; }

private:
    friend class DeviceHostPrivate;
    DeviceInfo m_info;
};

// Makes the program's own device and service objects for what the description names.
class DeviceModelCreator
{
public:
    virtual ~DeviceModelCreator() = default;
    virtual DeviceModelCreator *clone() const = 0;
    virtual ServerDevice *createDevice(const DeviceInfo &info) = 0;
    virtual ServerService *createService(const ServiceInfo &info, const ResourceType &deviceType)
        = 0;
};

// The device's documents, held in memory: nothing is read from or left on disk. The device
// description is served at "/" + its name, and its SCPDURL names the service description.
class DeviceConfiguration
{
public:
    void setDeviceDescription(const QString &name, const QByteArray &document)
    {
        m_descriptionName = name;
        m_description = document;
    }
    void setServiceDescription(const QString &name, const QByteArray &document)
    {
        m_serviceName = name;
        m_service = document;
    }
    QString deviceDescriptionName() const { return m_descriptionName; }
    QByteArray deviceDescription() const { return m_description; }
    QString serviceDescriptionName() const { return m_serviceName; }
    QByteArray serviceDescription() const { return m_service; }

private:
    QString m_descriptionName;
    QByteArray m_description;
    QString m_serviceName;
    QByteArray m_service;
};

class DeviceHostConfiguration
{
public:
    DeviceHostConfiguration() = default;
    DeviceHostConfiguration(const DeviceHostConfiguration &other);
    DeviceHostConfiguration &operator=(const DeviceHostConfiguration &other);

    // Keeps a copy made by `creator`'s clone.
    void setDeviceModelCreator(const DeviceModelCreator &creator);
    DeviceModelCreator *deviceModelCreator() const { return m_creator.get(); }
    void add(const DeviceConfiguration &device) { m_devices.append(device); }
    QList<DeviceConfiguration> devices() const { return m_devices; }
    void setNetworkAddressesToUse(const QList<QHostAddress> &addresses) { m_addresses = addresses; }
    QList<QHostAddress> networkAddressesToUse() const { return m_addresses; }
    // How many times each SSDP announcement is sent in a row (UDP may drop one).
    void setIndividualAdvertisementCount(int count) { m_advertisementCount = count; }
    int individualAdvertisementCount() const { return m_advertisementCount; }
    // Seconds an announcement stays valid; renewed at half of it.
    void setCacheControlMaxAge(int seconds) { m_maxAge = seconds; }
    int cacheControlMaxAge() const { return m_maxAge; }
    // Where the random delay of search answers comes from; the system's generator when unset.
    void setSearchDelayPicker(const DelayPicker &picker) { m_delayPicker = picker; }
    DelayPicker searchDelayPicker() const { return m_delayPicker; }
    // The clock event subscriptions expire by; the process's monotonic clock when unset.
    void setClock(const MonotonicClock &clock) { m_clock = clock; }
    MonotonicClock clock() const { return m_clock; }

private:
    std::unique_ptr<DeviceModelCreator> m_creator;
    QList<DeviceConfiguration> m_devices;
    QList<QHostAddress> m_addresses;
    int m_advertisementCount = 2;
    int m_maxAge = 1800;
    DelayPicker m_delayPicker;
    MonotonicClock m_clock;
};

class DeviceHostPrivate;

// Lives on the thread that made it; every socket and timer runs there, actions included.
// Deleting it sends byebye and ends the device.
class DeviceHost : public QObject
{
    Q_OBJECT
public:
    explicit DeviceHost(QObject *parent = nullptr);
    ~DeviceHost() override;

    // Parses the description and the SCPD it names, makes the device and its service through the
    // model creator, listens on every address and announces the device. False with
    // errorDescription on a bad document or a failed bind; the host is then unusable.
    bool init(const DeviceHostConfiguration &configuration);
    QString errorDescription() const;
    bool isStarted() const;
    // The description's URL on each address, in the configuration's order.
    QList<QUrl> locations() const;
    ServerDevice *rootDevice() const;

private:
    std::unique_ptr<DeviceHostPrivate> d;
};

} // namespace TaroUpnp

#endif // TAROUPNPDEVICEHOST_H

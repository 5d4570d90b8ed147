/*
 * Announces the server's services in two ways: as DNS-SD registrations and as a UPnP device whose
 * GetInfo action returns the name, address and port for a service type. addService and
 * clearServices only edit the list; update then renews the DNS-SD part on the calling thread and
 * queues start or stop to the thread this object lives on, where the device host is built or
 * deleted. TaroUpnpModelCreator gives the host its service, which reads the list back through
 * findService. The list, properties and registrations are reached from more than one thread, so
 * m_mutex guards them.
 */
#include "netconfig/taronetconfigautodiscovery.h"

#include "core/tarologger.h"
#include "net/taronetaddress.h"
#include "netconfig/taronetconfig.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>

namespace {

const QByteArray kTag = QByteArrayLiteral("net-config");

// The device's own document lines; values are escaped so a name with "&" or "<" stays text.
class LineWriter
{
public:
    void line(const char *text)
    {
        m_out += text;
        m_out += '\n';
    }
    void element(const char *name, const QString &value)
    {
        m_out += '<';
        m_out += name;
        m_out += '>';
        m_out += value.toHtmlEscaped().toUtf8();
        m_out += "</";
        m_out += name;
        m_out += ">\n";
    }
    void optional(const char *name, const QString &value)
    {
        if (!value.isEmpty())
            element(name, value);
    }
    QByteArray result() const { return m_out; }

private:
    QByteArray m_out;
};

// A document's name in the host's URLs, new at each start as the host's port is.
QString documentName()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static const int kNameLength = 6;
    QString name;
    // sizeof counts the closing null as well: 63 - 1 = 62, and bounded() excludes its limit, so
    // the index runs from 0 to 61.
    for (int i = 0; i < kNameLength; ++i)
        name
            += QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters) - 1)]);
    return name + QStringLiteral(".xml");
}

} // namespace

// The configuration is kept as a pointer and not made the QObject parent: an object with a parent
// cannot be moved to another thread, as TaroNetConfig does with this one.
TaroNetConfigAutoDiscovery::TaroNetConfigAutoDiscovery(
    TaroNetConfig *configuration, const TaroUpnpProperties &properties)
    : m_configuration(configuration)
    , m_properties(properties)
{
}

TaroNetConfigAutoDiscovery::~TaroNetConfigAutoDiscovery()
{
    // The host goes first, as its services call back into this object through a pointer.
    delete m_deviceHost;
    // Registrations still held (no clearing update came) would otherwise outlive us.
    for (TaroDnsSd::ServiceRef ref : qAsConst(m_registrations))
        TaroDnsSd::deallocate(ref);
}

TaroUpnpProperties TaroNetConfigAutoDiscovery::properties() const
{
    QMutexLocker lock(&m_mutex);
    return m_properties;
}

// Keeps one entry per type: adding a known type with another name or port replaces them. False
// means that the same entry was already there, not a failure.
bool TaroNetConfigAutoDiscovery::addService(const QString &type, const QString &name, int port)
{
    QMutexLocker lock(&m_mutex);
    for (TaroDiscoveryService &entry : m_entries) {
        if (entry.type != type)
            continue;
        if (entry.name == name && entry.port == port)
            return false;
        entry.name = name;
        entry.port = port;
        m_changed = true;
        return true;
    }
    m_entries.append({ type, name, port });
    m_changed = true;
    return true;
}

void TaroNetConfigAutoDiscovery::clearServices()
{
    QMutexLocker lock(&m_mutex);
    m_changed = !m_entries.isEmpty();
    m_entries.clear();
}

std::optional<TaroDiscoveryService> TaroNetConfigAutoDiscovery::findService(
    const QString &type) const
{
    QMutexLocker lock(&m_mutex);
    for (const TaroDiscoveryService &entry : m_entries) {
        if (entry.type == type)
            return entry;
    }
    return std::nullopt;
}

bool TaroNetConfigAutoDiscovery::update(bool force)
{
    // With nothing to do, updateCompleted is emitted before this returns, on the caller's thread;
    // otherwise start or stop emits it later on this object's thread.
    if (!m_changed && !force) {
        Q_EMIT updateCompleted();
        return true;
    }
    registerDnsSd();
    m_changed = false;
    bool empty;
    {
        QMutexLocker lock(&m_mutex);
        empty = m_entries.isEmpty();
    }
    // Queued, so the device host is created and deleted on this object's own thread. The methods
    // are found by name at run time, so start and stop must stay invokable and keep their names.
    QMetaObject::invokeMethod(this, empty ? "stop" : "start", Qt::QueuedConnection);
    return true;
}

bool TaroNetConfigAutoDiscovery::update()
{
    return update(false);
}

QMap<QString, QString> TaroNetConfigAutoDiscovery::parseTypeMapping(const QString &text)
{
    // For "web=http|=x|y" the result maps web to http and nothing else: a part without "=" or with
    // nothing before it is skipped. The split is at the first "=", and a repeated key takes its
    // last value.
    QMap<QString, QString> mapping;
    const QStringList parts = text.split(QLatin1Char('|'));
    for (const QString &part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        if (equals > 0)
            mapping.insert(part.left(equals), part.mid(equals + 1));
    }
    return mapping;
}

void TaroNetConfigAutoDiscovery::registerDnsSd()
{
    // Everything old goes first, so a changed port leaves no earlier registration behind and an
    // empty list ends with none. unregisterDnsSd takes m_mutex itself and so has to come before
    // the lock.
    unregisterDnsSd();
    QMutexLocker lock(&m_mutex);
    const QMap<QString, QString> mapping
        = parseTypeMapping(m_properties.value(QStringLiteral("upnp-bonjour-mapping")));
    for (const TaroDiscoveryService &entry : qAsConst(m_entries)) {
        // A type without a mapping stands for itself: with "web=http", web is registered as
        // "_http._tcp" and ftp as "_ftp._tcp".
        const QString mapped = mapping.value(entry.type, entry.type);
        const QByteArray registrationType = '_' + mapped.toUtf8() + "._tcp";
        TaroDnsSd::ServiceRef ref = nullptr;
        const int result
            = TaroDnsSd::registerService(&ref, registrationType, quint16(entry.port), this);
        if (result == 0) {
            taroLog(kTag, TaroLogInfo,
                QStringLiteral("register dns-sd service (%1 : %3) (%2)")
                    .arg(mapped, entry.name, QString::number(entry.port)));
        } else {
            TaroDnsSd::deallocate(ref);
            ref = nullptr;
        }
        m_registrations.append(ref);
    }
}

void TaroNetConfigAutoDiscovery::unregisterDnsSd()
{
    QMutexLocker lock(&m_mutex);
    for (TaroDnsSd::ServiceRef &ref : m_registrations) {
        TaroDnsSd::deallocate(ref);
        ref = nullptr;
    }
    m_registrations.clear();
    taroLog(kTag, TaroLogInfo, QStringLiteral("unregister dns-sd services"));
}

void TaroNetConfigAutoDiscovery::start()
{
    delete m_deviceHost;
    m_deviceHost = new TaroUpnp::DeviceHost(this);

    // The host serves both documents from memory: a daemon that is killed leaves no file.
    const QString serviceName = documentName();
    QString deviceName;
    // Both documents are served by one host, so their names have to differ; a repeat is drawn
    // again.
    do
        deviceName = documentName();
    while (deviceName == serviceName);
    QByteArray description;
    {
        // Needed for writing as well: writeDeviceDescription stores values back into m_properties.
        // It is released before init, as findService takes the same lock for GetInfo.
        QMutexLocker lock(&m_mutex);
        description = writeDeviceDescription(&m_properties, serviceName);
    }
    TaroUpnp::DeviceConfiguration device;
    device.setDeviceDescription(deviceName, description);
    device.setServiceDescription(serviceName, serviceDescription());
    TaroUpnp::DeviceHostConfiguration configuration;
    configuration.setDeviceModelCreator(TaroUpnpModelCreator(this));
    configuration.add(device);
    // Read anew at each start; a change of addresses alone does not set m_changed, so announcing
    // on new ones takes update(true).
    configuration.setNetworkAddressesToUse(localInterfaceAddresses());
    configuration.setIndividualAdvertisementCount(1);

    if (m_deviceHost->init(configuration)) {
        taroLog(kTag, TaroLogInfo, QStringLiteral("register services completed"));
    } else {
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("register services failed : %1").arg(m_deviceHost->errorDescription()));
        delete m_deviceHost;
        m_deviceHost = nullptr;
    }
    // Emitted after a failure too: it says that the attempt is over, not that the host runs.
    Q_EMIT updateCompleted();
}

void TaroNetConfigAutoDiscovery::stop()
{
    delete m_deviceHost;
    m_deviceHost = nullptr;
    Q_EMIT updateCompleted();
}

QByteArray TaroNetConfigAutoDiscovery::writeDeviceDescription(
    TaroUpnpProperties *properties, const QString &serviceDescriptionPath)
{
    auto value
        = [properties](const char *key) { return properties->value(QString::fromLatin1(key)); };
    // UPnP wants hyphens for the dots of a vendor domain: "media.example.org" gives
    // "urn:media-example-org:device:Server:1" when no type name is set. The replaced form is
    // stored, the fallback "upnp-net" is not.
    QString domain = value("upnp-domain-name");
    if (domain.isEmpty()) {
        domain = QStringLiteral("upnp-net");
    } else if (domain.contains(QLatin1Char('.'))) {
        domain.replace(QLatin1Char('.'), QLatin1Char('-'));
        properties->insert(QStringLiteral("upnp-domain-name"), domain);
    }
    QString type = value("upnp-type-name");
    if (type.isEmpty())
        type = QStringLiteral("Server");
    QString udn = value("upnp-uuid");
    // Stored once made, so later starts of this object announce the same device and not a new one.
    if (udn.isEmpty()) {
        udn = createUdnString();
        properties->insert(QStringLiteral("upnp-uuid"), udn);
    }

    LineWriter w;
    w.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    w.line("<root xmlns=\"urn:schemas-upnp-org:device-1-0\">");
    w.line("<specVersion>");
    w.line("<major>1</major>");
    w.line("<minor>0</minor>");
    w.line("</specVersion>");
    w.line("<device>");
    w.element("deviceType", QStringLiteral("urn:%1:device:%2:1").arg(domain, type));
    w.element("friendlyName", value("upnp-friendly-name"));
    w.optional("manufacturer", value("upnp-manufacturer-name"));
    w.optional("manufacturerURL", value("upnp-manufacturer-url"));
    w.optional("modelDescription", value("upnp-model-desc"));
    w.optional("modelName", value("upnp-model-name"));
    w.optional("modelNumber", value("upnp-model-version"));
    w.optional("modelURL", value("upnp-model-url"));
    w.optional("serialNumber", value("upnp-model-serial"));
    w.optional("UDN", udn);
    w.line("<serviceList>");
    w.line("<service>");
    w.element("serviceType", QStringLiteral("urn:%1:service:ServiceInfo:1").arg(domain));
    w.element("serviceId", QStringLiteral("urn:%1:serviceId:ServiceInfo").arg(domain));
    // Any directory is cut off, so "docs/a.xml" becomes "a.xml", which clients resolve against the
    // URL of the device description.
    w.element("SCPDURL", QFileInfo(serviceDescriptionPath).fileName());
    w.element("controlURL", QStringLiteral("/control"));
    w.element("eventSubURL", QStringLiteral("/eventing"));
    w.line("</service>");
    w.line("</serviceList>");
    w.line("</device>");
    w.line("</root>");
    return w.result();
}

QByteArray TaroNetConfigAutoDiscovery::serviceDescription()
{
    LineWriter w;
    w.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    w.line("<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">");
    w.line("<specVersion>");
    w.line("<major>1</major>");
    w.line("<minor>0</minor>");
    w.line("</specVersion>");
    w.line("<actionList>");
    w.line("<action>");
    w.line("<name>GetInfo</name>");
    w.line("<argumentList>");
    // Each row holds name, direction and related state variable. The names must match what getInfo
    // reads and sets, and the third column must name a variable in the table further down.
    const char *const arguments[][3] = {
        { "NewType", "in", "Type" },
        { "ResultName", "out", "Name" },
        { "ResultAddress", "out", "Address" },
        { "ResultPort", "out", "Port" },
    };
    for (const auto &argument : arguments) {
        w.line("<argument>");
        w.element("name", QString::fromLatin1(argument[0]));
        w.element("direction", QString::fromLatin1(argument[1]));
        w.element("relatedStateVariable", QString::fromLatin1(argument[2]));
        w.line("</argument>");
    }
    w.line("</argumentList>");
    w.line("</action>");
    w.line("</actionList>");
    w.line("<serviceStateTable>");
    const char *const variables[][3] = {
        { "Name", "string", nullptr },
        { "Type", "string", nullptr },
        { "Port", "int", "0" },
        { "Address", "string", nullptr },
    };
    for (const auto &variable : variables) {
        w.line("<stateVariable sendEvents=\"no\">");
        w.element("name", QString::fromLatin1(variable[0]));
        w.element("dataType", QString::fromLatin1(variable[1]));
        if (variable[2])
            w.element("defaultValue", QString::fromLatin1(variable[2]));
        w.line("</stateVariable>");
    }
    w.line("</serviceStateTable>");
    w.line("</scpd>");
    return w.result();
}

// Each clone points to the same discovery object, which has to outlive them all.
TaroUpnp::DeviceModelCreator *TaroUpnpModelCreator::clone() const
{
    return new TaroUpnpModelCreator(m_discovery);
}

TaroUpnp::ServerDevice *TaroUpnpModelCreator::createDevice(const TaroUpnp::DeviceInfo &)
{
    return new TaroUpnpDevice;
}

TaroUpnp::ServerService *TaroUpnpModelCreator::createService(
    const TaroUpnp::ServiceInfo &, const TaroUpnp::ResourceType &)
{
    return new TaroUpnpService(m_discovery);
}

TaroUpnp::ActionInvokes TaroUpnpService::createActionInvokes()
{
    TaroUpnp::ActionInvokes invokes = TaroUpnp::ServerService::createActionInvokes();
    // The name must match the action in serviceDescription(). The handler captures this, so it may
    // run only while the service exists.
    invokes.insert(QStringLiteral("GetInfo"),
        [this](const TaroUpnp::ActionArguments &inputs, TaroUpnp::ActionArguments *outputs) {
            return getInfo(inputs, outputs);
        });
    return invokes;
}

// The type asked for is the one given to addService, not its DNS-SD mapping. A missing NewType and
// an unknown type return different error codes.
int TaroUpnpService::getInfo(
    const TaroUpnp::ActionArguments &inputs, TaroUpnp::ActionArguments *outputs)
{
    if (!outputs)
        return TaroUpnp::ActionInvalidArgs;
    const QString type = inputs.value(QStringLiteral("NewType")).toString();
    if (type.isEmpty())
        return TaroUpnp::ActionInvalidArgs;
    const std::optional<TaroDiscoveryService> entry = m_discovery->findService(type);
    if (!entry)
        return TaroUpnp::ActionArgumentValueInvalid;
    // The host of the control URL is preferred, and the configured local address is the fallback;
    // when both are missing, the action still succeeds with an empty address.
    QString address = info().controlUrl.host();
    if (address.isEmpty() && m_discovery->configuration()) {
        const QHostAddress local = m_discovery->configuration()->localAddress();
        if (!local.isNull())
            address = local.toString();
    }
    outputs->setValue(QStringLiteral("ResultName"), entry->name);
    outputs->setValue(QStringLiteral("ResultAddress"), address);
    outputs->setValue(QStringLiteral("ResultPort"), entry->port);
    return TaroUpnp::ActionSuccess;
}

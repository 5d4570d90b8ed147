#ifndef TAROUPNPDESCRIPTION_H
#define TAROUPNPDESCRIPTION_H

#include "upnp/taroupnpclient.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

// Readers of the XML a device serves: its description, its services' SCPDs, the bodies of
// action answers and event messages. Each gives false and a reason on a malformed document.
namespace TaroUpnp {

struct DeviceDescription
{
    DeviceInfo info;
    QList<ServiceInfo> services;
    QList<DeviceDescription> embedded;
};

struct ScpdAction
{
    QString name;
    QVector<ActionArgument> inputs;
    QVector<ActionArgument> outputs;
};

struct ScpdVariable
{
    QString name;
    QString dataType;
    bool evented = false;
};

struct Scpd
{
    QList<ScpdAction> actions;
    QList<ScpdVariable> variables;
};

// `location` is where the document came from; relative URLs resolve against URLBase or it.
bool parseDeviceDescription(
    const QByteArray &xml, const QUrl &location, DeviceDescription *out, QString *error);
bool parseScpd(const QByteArray &xml, Scpd *out, QString *error);

// A SOAP answer: the output values by name, or the fault's UPnPError code and text.
struct SoapAnswer
{
    bool isFault = false;
    QList<QPair<QString, QString>> values;
    int errorCode = 0;
    QString errorDescription;
};
bool parseSoapAnswer(
    const QByteArray &xml, const QString &actionName, SoapAnswer *out, QString *error);
QByteArray soapRequest(const QString &serviceType, const QString &actionName,
    const QList<QPair<QString, QString>> &arguments);

// A GENA property set: the changed variables' names and new values, in order.
bool parsePropertySet(const QByteArray &xml, QList<QPair<QString, QString>> *out, QString *error);

// The text a value is sent as and the value a text stands for, by UPnP data type.
QString valueToText(const QVariant &value, const QString &dataType);
QVariant textToValue(const QString &text, const QString &dataType);

} // namespace TaroUpnp

#endif // TAROUPNPDESCRIPTION_H

/*
 * Builds the JSON that tells a fake router how to answer: each action name maps to an object with
 * either "out" values, made by out(), or an "error", made by error().
 */
#include "support/tarorouterscenario.h"

#include <QJsonArray>

namespace TaroRouterScenario {

QJsonObject out(const QList<QPair<QString, QJsonValue>> &values)
{
    // An array of pairs keeps the values in the order given, whereas a QJsonObject would sort them
    // by name.
    QJsonArray list;
    for (const auto &value : values)
        list.append(QJsonArray { value.first, value.second });
    return QJsonObject { { QStringLiteral("out"), list } };
}

QJsonObject error(int code, const QString &text)
{
    return QJsonObject { { QStringLiteral("error"), QJsonArray { code, text } } };
}

QString publicAddress()
{
    // Comes from a range reserved for documentation, so it belongs to no real host.
    return QStringLiteral("203.0.113.7");
}

QJsonObject connected()
{
    // A router that is online, has no port mapping yet (error 714) and accepts adding and deleting
    // one; out({}) is success without values.
    return QJsonObject { { QStringLiteral("actions"),
        QJsonObject {
            { QStringLiteral("GetConnectionTypeInfo"),
                out({ { QStringLiteral("NewConnectionType"), QStringLiteral("IP_Routed") } }) },
            { QStringLiteral("GetStatusInfo"),
                out({ { QStringLiteral("NewConnectionStatus"), QStringLiteral("Connected") } }) },
            { QStringLiteral("GetExternalIPAddress"),
                out({ { QStringLiteral("NewExternalIPAddress"), publicAddress() } }) },
            { QStringLiteral("GetSpecificPortMappingEntry"),
                error(714, QStringLiteral("NoSuchEntryInArray")) },
            { QStringLiteral("AddPortMapping"), out({}) },
            { QStringLiteral("DeletePortMapping"), out({}) },
        } } };
}

} // namespace TaroRouterScenario

#ifndef TAROROUTERSCENARIO_H
#define TAROROUTERSCENARIO_H

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// Pieces of the scenarios tests/support/fakerouter.py answers from (see TaroFakeRouter).
namespace TaroRouterScenario {

// An action's answer with these out arguments, in order.
QJsonObject out(const QList<QPair<QString, QJsonValue>> &values);
// An action's UPnP error answer.
QJsonObject error(int code, const QString &text);

// The public address the connected router reports.
QString publicAddress();
// A router with a routed, connected WAN link, the public address, no mappings, and mappings
// added and deleted on request.
QJsonObject connected();

} // namespace TaroRouterScenario

#endif // TAROROUTERSCENARIO_H

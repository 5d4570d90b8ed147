#ifndef TAROPROCTESTCLIENT_H
#define TAROPROCTESTCLIENT_H

#include "support/taronettestclient.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <memory>

class TaroRsaKey;

// A client app's side of the JSON commands for tests on 127.0.0.1, sealing with public keys
// only (the daemon key's public half and the handshake key learnt from hello).
namespace TaroProcTest {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One request on a fresh connection; the reply, or a reply with status 0 when none came.
TaroNetTest::Reply send(int port, const QByteArray &method, const QByteArray &path,
    const QByteArray &body = QByteArray(), const Headers &headers = Headers());
// The request head and body as they go on the wire, with Content-Length.
QByteArray requestBytes(const QByteArray &method, const QByteArray &path, const QByteArray &body,
    const Headers &headers);
// The reply body after its Content-Encoding (gzip only).
QByteArray replyBody(const TaroNetTest::Reply &reply);

// POSTs the map as JSON and returns the reply map; an empty map when the answer was not a
// 200 JSON object.
QVariantMap command(int port, const QString &path, const QVariantMap &request);

// The public half of the daemon key, as clients carry it.
std::unique_ptr<TaroRsaKey> daemonPublicKey();
// The handshake public key sealed in a hello "token"; null when it does not open.
std::unique_ptr<TaroRsaKey> openHelloToken(const QString &token);

// A hello request with a valid "magic" and the given extra keys.
QVariantMap helloRequest(const QVariantMap &extra = QVariantMap());

} // namespace TaroProcTest

#endif // TAROPROCTESTCLIENT_H

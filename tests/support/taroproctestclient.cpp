/*
 * Builds HTTP requests, sends each on a connection of its own and unpacks the JSON that comes
 * back. command() runs the whole path: the map becomes JSON, send() passes it through
 * requestBytes() and a RawClient, and replyBody() undoes gzip before the parse. For the handshake,
 * helloRequest() makes the request and openHelloToken() opens a token with the same daemon key.
 */
#include "support/taroproctestclient.h"

#include "core/tarogzip.h"
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"

namespace TaroProcTest {

QByteArray requestBytes(const QByteArray &method, const QByteArray &path, const QByteArray &body,
    const Headers &headers)
{
    QByteArray out = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool hasLength = false;
    // Either framing header from the caller keeps the automatic Content-Length out, so a test can
    // send a wrong length or a chunked body. The body goes out as given; chunk framing is up to
    // the caller.
    for (const auto &header : headers) {
        out += header.first + ": " + header.second + "\r\n";
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0
            || header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            hasLength = true;
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

TaroNetTest::Reply send(int port, const QByteArray &method, const QByteArray &path,
    const QByteArray &body, const Headers &headers)
{
    TaroNetTest::Reply reply;
    TaroNetTest::RawClient client;
    if (!client.connectTo(port) || !client.send(requestBytes(method, path, body, headers)))
        return reply;
    // readReply() fills the reply as it goes, so a failed read may already have set a status;
    // starting over keeps status 0 as the mark of failure.
    if (!client.readReply(&reply, 20000, method == "HEAD"))
        reply = TaroNetTest::Reply();
    return reply;
}

QByteArray replyBody(const TaroNetTest::Reply &reply)
{
    if (reply.header("Content-Encoding") == "gzip")
        return gzipUncompress(reply.body.constData(), reply.body.size());
    return reply.body;
}

QVariantMap command(int port, const QString &path, const QVariantMap &request)
{
    const TaroNetTest::Reply reply = send(port, "POST", path.toUtf8(), TaroJson::toJson(request),
        { { "Content-Type", "application/json" }, { "Accept-Encoding", "gzip" } });
    // The type must match exactly; one with a charset parameter gives an empty map.
    if (reply.status != 200 || reply.header("Content-Type") != "application/json")
        return QVariantMap();
    bool ok = false;
    const QVariant value = TaroJson::fromJson(replyBody(reply), &ok);
    return ok ? value.toMap() : QVariantMap();
}

std::unique_ptr<TaroRsaKey> daemonPublicKey()
{
    auto key = std::make_unique<TaroRsaKey>();
    key->loadPublicKey(TaroUserRegistry::privateKeyText());
    return key;
}

std::unique_ptr<TaroRsaKey> openHelloToken(const QString &token)
{
    const QByteArray modulus = daemonPublicKey()->decrypt(QByteArray::fromBase64(token.toLatin1()));
    // 64 bytes are a 512-bit modulus, passed on as 128 hex digits with the exponent 65537 (hex
    // 10001).
    if (modulus.size() != 64)
        return nullptr;
    auto key = std::make_unique<TaroRsaKey>();
    key->setPublicKey(modulus.toHex(), "10001");
    if (key->modulusHex().isEmpty())
        return nullptr;
    return key;
}

QVariantMap helloRequest(const QVariantMap &extra)
{
    QVariantMap map = extra;
    map.insert(QStringLiteral("action"), QStringLiteral("hello"));
    // A version in `extra` is kept, whereas "action" and "magic" replace what `extra` holds under
    // those keys.
    if (!map.contains(QStringLiteral("protocol-version")))
        map.insert(QStringLiteral("protocol-version"), 35);
    map.insert(QStringLiteral("magic"), daemonPublicKey()->makeMagicToken(QStringLiteral("hello")));
    return map;
}

} // namespace TaroProcTest

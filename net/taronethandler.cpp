/*
 * Holds a handler's protocol word and path patterns and gives the virtual hooks defaults that do
 * nothing, so a derived handler overrides just those it needs.
 */
#include "net/taronethandler.h"

TaroNetHandler::TaroNetHandler(const QRegularExpression &pattern)
    : TaroNetHandler(QStringLiteral("HTTP"), pattern)
{
}

TaroNetHandler::TaroNetHandler(const QString &protocol, const QRegularExpression &pattern)
    : QObject(nullptr)
    , m_protocol(protocol)
    , m_pattern(pattern)
    , m_wholePath(QRegularExpression::anchoredPattern(pattern.pattern()), pattern.patternOptions())
{
}

TaroNetHandler::~TaroNetHandler() = default;

void TaroNetHandler::handleRequest(TaroNetRequest *, TaroNetResponse *) { }

void TaroNetHandler::requestAnswered() { }

int TaroNetHandler::idleGrace()
{
    return 0;
}

void TaroNetHandler::abort() { }

TaroNetServer *TaroNetHandler::server() const
{
    // Null until setServer() has been called.
    return m_server.load();
}

QString TaroNetHandler::protocol() const
{
    return m_protocol;
}

QRegularExpression TaroNetHandler::pathPattern() const
{
    return m_pattern;
}

QRegularExpressionMatch TaroNetHandler::matchPath(const QString &path) const
{
    return m_wholePath.match(path);
}

void TaroNetHandler::setServer(TaroNetServer *server)
{
    m_server = server;
}

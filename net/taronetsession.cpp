/*
 * Keeps one client's state behind a single read-write lock: readers get copies or shared pointers,
 * so nothing they hold depends on the lock afterwards. Idle time runs from the last touch() and is
 * judged by isExpired() against a time the caller passes in. Handlers are held weakly here and
 * passed on to the server, which also answers whether a drawn path is already served.
 */
#include "net/taronetsession.h"

#include "net/taronethandler.h"
#include "net/taronetserver.h"
#include "net/taronetsessiondata.h"

#include <QMutex>
#include <QRandomGenerator>

#include <atomic>

namespace {

const int kUriGroups = 3;

std::atomic<QDateTime (*)()> g_clock { nullptr };

} // namespace

// m_lastAccess copies m_created, so m_created must stay declared before it.
TaroNetSession::TaroNetSession(TaroNetServer *server, const QByteArray &id)
    : m_server(server)
    , m_id(id)
    , m_created(currentTime())
    , m_lastAccess(m_created)
{
}

TaroNetSession::~TaroNetSession()
{
    // Kept objects whose last reference is here go while the named mutexes still exist. Pointers
    // obtained from mutex() end with the session.
    m_handlers.clear();
    m_data.clear();
    qDeleteAll(m_mutexes);
    m_mutexes.clear();
}

QDateTime TaroNetSession::currentTime()
{
    // Loaded once, so that a concurrent setClock(nullptr) cannot come between the test and the
    // call.
    QDateTime (*now)() = g_clock.load();
    return now ? now() : QDateTime::currentDateTime();
}

void TaroNetSession::setClock(QDateTime (*now)())
{
    g_clock = now;
}

QByteArray TaroNetSession::drawGroups(int groups)
{
    QByteArray digits;
    // The upper bound is exclusive, so each number has four digits and three groups give twelve.
    for (int i = 0; i < groups; ++i)
        digits += QByteArray::number(QRandomGenerator::system()->bounded(1000, 10000));
    return digits;
}

TaroNetServer *TaroNetSession::server() const
{
    return m_server;
}

QByteArray TaroNetSession::id() const
{
    return m_id;
}

TaroNetUser TaroNetSession::user() const
{
    QReadLocker lock(&m_lock);
    return m_user;
}

void TaroNetSession::setUser(const TaroNetUser &user)
{
    QWriteLocker lock(&m_lock);
    m_user = user;
}

int TaroNetSession::timeout() const
{
    QReadLocker lock(&m_lock);
    return m_timeout;
}

void TaroNetSession::setTimeout(int seconds)
{
    QWriteLocker lock(&m_lock);
    m_timeout = seconds;
}

QDateTime TaroNetSession::created() const
{
    QReadLocker lock(&m_lock);
    return m_created;
}

QDateTime TaroNetSession::lastAccess() const
{
    QReadLocker lock(&m_lock);
    return m_lastAccess;
}

void TaroNetSession::touch()
{
    const QDateTime now = currentTime();
    QWriteLocker lock(&m_lock);
    m_lastAccess = now;
}

bool TaroNetSession::isExpired(const QDateTime &now) const
{
    QReadLocker lock(&m_lock);
    // With a timeout of 600, a difference of 600 is still alive and 601 is expired.
    return m_lastAccess.secsTo(now) > m_timeout;
}

void TaroNetSession::close()
{
    if (m_server)
        m_server->removeSession(m_id);
}

QString TaroNetSession::newHandlerUri(const QString &protocol)
{
    for (;;) {
        const QString uri = QLatin1Char('/') + QString::fromLatin1(drawGroups(kUriGroups));
        // The path is only checked, not reserved. Without a server the first draw is taken.
        if (!m_server || !m_server->matchHandler(protocol, uri))
            return uri;
    }
}

QVariant TaroNetSession::property(const QByteArray &key, const QVariant &defaultValue) const
{
    QReadLocker lock(&m_lock);
    const auto it = m_properties.constFind(key);
    return it == m_properties.constEnd() ? defaultValue : it.value();
}

bool TaroNetSession::hasProperty(const QByteArray &key) const
{
    QReadLocker lock(&m_lock);
    return m_properties.contains(key);
}

void TaroNetSession::setProperty(const QByteArray &key, const QVariant &value)
{
    QWriteLocker lock(&m_lock);
    m_properties.insert(key, value);
}

void TaroNetSession::removeProperty(const QByteArray &key)
{
    QWriteLocker lock(&m_lock);
    m_properties.remove(key);
}

QSharedPointer<TaroNetSessionData> TaroNetSession::data(const QByteArray &key) const
{
    QReadLocker lock(&m_lock);
    return m_data.value(key);
}

bool TaroNetSession::hasData(const QByteArray &key) const
{
    QReadLocker lock(&m_lock);
    return m_data.contains(key);
}

void TaroNetSession::setData(const QByteArray &key, const QSharedPointer<TaroNetSessionData> &value)
{
    QWriteLocker lock(&m_lock);
    // A missing key reads as null, so storing null under an unused key adds no entry.
    if (m_data.value(key) == value)
        return;
    m_data.insert(key, value);
}

QMutex *TaroNetSession::mutex(const QByteArray &name)
{
    QWriteLocker lock(&m_lock);
    // A reference into the table, so the new mutex is stored by assigning to it; this may insert,
    // hence the write lock even for a lookup.
    QMutex *&entry = m_mutexes[name];
    if (!entry)
        entry = new QMutex;
    return entry;
}

void TaroNetSession::addHandler(const QSharedPointer<TaroNetHandler> &handler)
{
    if (!handler)
        return;
    QWriteLocker lock(&m_lock);
    // Stops at the first match, so expired entries behind it stay: adding A' to [dead, A, dead, B]
    // leaves [dead, B, A'].
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        const QSharedPointer<TaroNetHandler> entry = it->toStrongRef();
        if (!entry) {
            it = m_handlers.erase(it);
            continue;
        }
        if (entry->protocol() == handler->protocol()
            && entry->pathPattern() == handler->pathPattern()) {
            m_handlers.erase(it);
            break;
        }
        ++it;
    }
    m_handlers.append(handler);
    // Runs under this session's write lock, which is not recursive: registerHandler must not call
    // back into the session's locking methods.
    if (m_server)
        m_server->registerHandler(handler);
}

int TaroNetSession::handlerCount() const
{
    QReadLocker lock(&m_lock);
    return m_handlers.size();
}

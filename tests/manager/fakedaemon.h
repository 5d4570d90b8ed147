#ifndef FAKEDAEMON_H
#define FAKEDAEMON_H

// A stand-in for PlumeDaemon on a peer-to-peer link of the test's own, for the answers a real
// daemon can't give on demand: a failure after a success, a call left without reply. It serves
// the four control interfaces from the very XML the manager's proxies are made of, answers
// what the test scripted (empty values otherwise) and records every call. It runs in a thread
// of its own: the manager's calls block the test's thread until the answer comes.

#include <QDBusAbstractInterface>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <QXmlStreamReader>

#include <memory>

class FakeDaemon
{
public:
    FakeDaemon()
    {
        m_thread.setObjectName(QStringLiteral("fake-daemon"));
        m_home.moveToThread(&m_thread);
        m_thread.start();
    }

    ~FakeDaemon() { stop(); }

    // Listens in `folder` with every interface described; false when an XML file can't be read
    // or the server can't listen.
    bool start(const QString &folder)
    {
        const QList<QPair<QString, QString>> objects { { "/server", "taro.StreamServer" },
            { "/users", "taro.UserRegistry" }, { "/files", "taro.FileRegistry" },
            { "/log", "taro.ServerLog" } };
        for (const auto &object : objects) {
            auto *served = new Object(this, object.second);
            if (!served->read(QStringLiteral(PLUME_TEST_SOURCE_DIR "/manager/dbus/") + object.second
                    + QStringLiteral(".xml")))
                return false;
            served->moveToThread(&m_thread);
            m_objects.insert(object.first, served);
        }
        // Address values keep only [-0-9A-Za-z_/.\*] as they are.
        const QString address = QStringLiteral("unix:path=")
            + QString::fromLatin1(QUrl::toPercentEncoding(
                folder + QStringLiteral("/fake"), QByteArrayLiteral("/\\*"), "~"));
        bool listening = false;
        QMetaObject::invokeMethod(
            &m_home,
            [this, address, &listening] {
                m_server = new QDBusServer(address, &m_home);
                listening = m_server->isConnected();
                QObject::connect(m_server, &QDBusServer::newConnection, &m_home,
                    [this](const QDBusConnection &peer) {
                        QDBusConnection connection(peer);
                        for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it)
                            connection.registerVirtualObject(it.key(), it.value());
                        m_peers << connection.name();
                        m_linked.release();
                    });
            },
            Qt::BlockingQueuedConnection);
        return listening;
    }

    // The address it listens on, as a daemon publishes it.
    QString address()
    {
        QString address;
        QMetaObject::invokeMethod(
            &m_home, [this, &address] { address = m_server->address(); },
            Qt::BlockingQueuedConnection);
        return address;
    }

    // A new link to the fake under `name`, once its objects are registered for it.
    QDBusConnection connect(const QString &name)
    {
        QDBusConnection connection = QDBusConnection::connectToPeer(address(), name);
        if (connection.isConnected() && !m_linked.tryAcquire(1, 30000))
            qWarning("fake daemon: the link was never registered");
        return connection;
    }

    void stop()
    {
        if (!m_thread.isRunning())
            return;
        QMetaObject::invokeMethod(
            &m_home,
            [this] {
                // QtDBus calls a virtual object on its own thread, under the lock that
                // unregistering takes: once unregistered, no call is in one, and it may go.
                for (const QString &name : qAsConst(m_peers)) {
                    QDBusConnection connection(name);
                    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it)
                        connection.unregisterObject(it.key());
                    QDBusConnection::disconnectFromPeer(name);
                }
                delete m_server;
                m_server = nullptr;
                qDeleteAll(m_objects);
                m_objects.clear();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // The out arguments `method` answers with from now on, in the XML's order.
    void answer(const QString &method, const QVariantList &outs)
    {
        QMutexLocker lock(&m_lock);
        m_withheld.remove(method);
        m_answers.insert(method, outs);
    }

    // Calls of `method` are taken and never answered.
    void withhold(const QString &method)
    {
        QMutexLocker lock(&m_lock);
        m_withheld.insert(method);
    }

    // "method(arg, ...)" for every call received, lists as "[a, b]".
    QStringList calls() const
    {
        QMutexLocker lock(&m_lock);
        return m_calls;
    }

    void clearCalls()
    {
        QMutexLocker lock(&m_lock);
        m_calls.clear();
    }

    // No script and no record: every method answers empty values again.
    void reset()
    {
        QMutexLocker lock(&m_lock);
        m_answers.clear();
        m_withheld.clear();
        m_calls.clear();
    }

private:
    struct Method
    {
        QString in;
        QString out;
    };

    class Object : public QDBusVirtualObject
    {
    public:
        Object(FakeDaemon *owner, const QString &interface)
            : m_owner(owner)
            , m_interface(interface)
        {
        }

        bool read(const QString &path)
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const QString text = QString::fromUtf8(file.readAll());
            const int from = text.indexOf(QLatin1String("<interface"));
            const int to = text.indexOf(QLatin1String("</interface>"));
            if (from < 0 || to < from)
                return false;
            m_introspection = text.mid(from, to + int(qstrlen("</interface>")) - from);
            QXmlStreamReader xml(text);
            QString method;
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isStartElement() && xml.name() == QLatin1String("method")) {
                    method = xml.attributes().value(QLatin1String("name")).toString();
                    m_methods.insert(method, Method());
                } else if (xml.isStartElement() && xml.name() == QLatin1String("signal")) {
                    method.clear();
                } else if (xml.isStartElement() && xml.name() == QLatin1String("arg")
                    && !method.isEmpty()) {
                    const QString type = xml.attributes().value(QLatin1String("type")).toString();
                    if (xml.attributes().value(QLatin1String("direction")) == QLatin1String("out"))
                        m_methods[method].out += type;
                    else
                        m_methods[method].in += type;
                }
            }
            return !xml.hasError() && !m_methods.isEmpty();
        }

        QString introspect(const QString &) const override { return m_introspection; }

        bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
        {
            if (message.type() != QDBusMessage::MethodCallMessage
                || message.interface() != m_interface)
                return false;
            const auto method = m_methods.constFind(message.member());
            if (method == m_methods.cend() || message.signature() != method->in) {
                connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                    QStringLiteral("not in the interface: ") + message.member()));
                return true;
            }
            QVariantList outs;
            {
                QMutexLocker lock(&m_owner->m_lock);
                QStringList args;
                for (const QVariant &arg : message.arguments())
                    args << text(arg);
                m_owner->m_calls << message.member() + QLatin1Char('(')
                        + args.join(QLatin1String(", ")) + QLatin1Char(')');
                if (m_owner->m_withheld.contains(message.member()))
                    return true;
                outs = m_owner->m_answers.value(message.member(), emptyValues(method->out));
            }
            QString signature;
            for (const QVariant &out : qAsConst(outs))
                signature += QLatin1String(QDBusMetaType::typeToSignature(out.userType()));
            if (signature != method->out) {
                qWarning("fake daemon: %s answers %s, not %s", qPrintable(message.member()),
                    qPrintable(signature), qPrintable(method->out));
                connection.send(message.createErrorReply(
                    QDBusError::InternalError, QStringLiteral("scripted answer of a wrong type")));
                return true;
            }
            connection.send(message.createReply(outs));
            return true;
        }

    private:
        static QString text(const QVariant &arg)
        {
            if (arg.userType() == QMetaType::QStringList)
                return QLatin1Char('[') + arg.toStringList().join(QLatin1String(", "))
                    + QLatin1Char(']');
            if (arg.userType() == QMetaType::Bool)
                return arg.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            return arg.toString();
        }

        // What an unscripted method answers: false, empty texts and lists, zero.
        static QVariantList emptyValues(const QString &signature)
        {
            QVariantList values;
            for (int i = 0; i < signature.size(); ++i) {
                const QChar type = signature.at(i);
                if (type == QLatin1Char('b')) {
                    values << false;
                } else if (type == QLatin1Char('s')) {
                    values << QString();
                } else if (type == QLatin1Char('i')) {
                    values << 0;
                } else if (type == QLatin1Char('u')) {
                    values << 0u;
                } else if (signature.midRef(i, 2) == QLatin1String("as")) {
                    values << QStringList();
                    ++i;
                } else if (signature.midRef(i, 2) == QLatin1String("ay")) {
                    values << QByteArray();
                    ++i;
                }
            }
            return values;
        }

        FakeDaemon *m_owner;
        QString m_interface;
        QString m_introspection;
        QHash<QString, Method> m_methods;
    };

    QThread m_thread;
    // Lives in m_thread, as the server, the objects and the links do.
    QObject m_home;
    QDBusServer *m_server = nullptr;
    QHash<QString, Object *> m_objects;
    QStringList m_peers;
    QSemaphore m_linked;

    // Guards the script and the record, read by the test's thread, written by both.
    mutable QMutex m_lock;
    QHash<QString, QVariantList> m_answers;
    QSet<QString> m_withheld;
    QStringList m_calls;
};

// Puts a page on the fake daemon's connection, its calls given up after timeoutMs, and shows
// it; false unless the page made its two proxies.
template <typename Page>
bool showPageOnFake(Page *page, QWidget *window, const char *connection, int timeoutMs)
{
    page->init(QDBusConnection(QLatin1String(connection)));
    const auto proxies = page->template findChildren<QDBusAbstractInterface *>();
    for (QDBusAbstractInterface *proxy : proxies)
        proxy->setTimeout(timeoutMs);
    window->show();
    return proxies.size() == 2;
}

#endif // FAKEDAEMON_H

#ifndef TAROPAGES_H
#define TAROPAGES_H

#include <QDBusConnection>
#include <QFrame>
#include <QSharedPointer>

class QDBusAbstractInterface;

// How long the manager waits for its daemon's answer to a call. A working daemon answers at
// once; one that is stopped or hung must show as not running within a few seconds, not after
// the D-Bus library's own 25 s. Nothing waits for it with the window held.
constexpr int kDaemonCallTimeoutMsec = 3000;

// Base of the six pages of the main window. Each makes its own proxies in init on the
// connection it is given and shows the daemon's state in refresh, never blocking the window for
// an answer.
class TaroPage : public QFrame
{
    Q_OBJECT
public:
    explicit TaroPage(QWidget *parent = nullptr);

    // The time-out of the calls through the proxies the page makes from its next init on.
    void setCallTimeout(int msec) { m_callTimeoutMsec = msec; }
    int callTimeout() const { return m_callTimeoutMsec; }
    // Whether an answer of the daemon is still awaited; tests wait for it.
    virtual bool waitsForDaemon() const { return false; }

public Q_SLOTS:
    virtual void init(const QDBusConnection &conn);
    virtual void refresh();

protected:
    // Whether calls through `proxy` can reach the daemon: not without a proxy or while its
    // connection is down (no daemon), which a page shows as a state of its own.
    static bool reaches(const QDBusAbstractInterface *proxy);

    // A proxy of the daemon's object at `path` on `conn`, a child of the page, with the page's
    // call time-out.
    template <typename Proxy>
    QSharedPointer<Proxy> makeProxy(const char *path, const QDBusConnection &conn)
    {
        QSharedPointer<Proxy> proxy(new Proxy(QString(), QLatin1String(path), conn, this));
        proxy->setTimeout(m_callTimeoutMsec);
        return proxy;
    }

private:
    int m_callTimeoutMsec = kDaemonCallTimeoutMsec;
};

#endif // TAROPAGES_H

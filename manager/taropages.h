#ifndef TAROPAGES_H
#define TAROPAGES_H

#include <QDBusConnection>
#include <QFrame>

class QDBusAbstractInterface;

// Base of the six pages of the main window. Each makes its own proxies in init on the
// connection it is given and shows the daemon's state in refresh.
class TaroPage : public QFrame
{
    Q_OBJECT
public:
    explicit TaroPage(QWidget *parent = nullptr);

public Q_SLOTS:
    virtual void init(const QDBusConnection &conn);
    virtual void refresh();

protected:
    // Whether calls through `proxy` can reach the daemon: not without a proxy or while its
    // connection is down (no daemon), which a page shows as a state of its own.
    static bool reaches(const QDBusAbstractInterface *proxy);
};

#endif // TAROPAGES_H

#ifndef TAROPAGES_H
#define TAROPAGES_H

#include <QDBusConnection>
#include <QFrame>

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
};

#endif // TAROPAGES_H

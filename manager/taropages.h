#ifndef TAROPAGES_H
#define TAROPAGES_H

#include <QDBusConnection>
#include <QFrame>

// The six pages of the main window. Each makes its own proxies in init on the connection it is
// given and shows the daemon's state in refresh; until their contents exist they are frames.
class TaroPage : public QFrame
{
    Q_OBJECT
public:
    explicit TaroPage(QWidget *parent = nullptr);

public Q_SLOTS:
    virtual void init(const QDBusConnection &conn);
    virtual void refresh();
};

class TaroFoldersPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;
};

class TaroUsersPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;
};

#endif // TAROPAGES_H

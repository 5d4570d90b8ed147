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

class TaroServerPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;

Q_SIGNALS:
    void serverSwitchRequest();
    void serverCheckRequest();

public Q_SLOTS:
    void updateState(bool ok, bool busy, bool started);
};

class TaroLogPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;
};

class TaroPrefsPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;

Q_SIGNALS:
    void serverPortChanged(int port);
    void serverAutoPortMappingChanged(bool on);
    void serverRegisterPINChanged(bool on);
    void serverStartupModeChanged(bool asService, const QString &account, const QString &password);
    void serverAwakeModeChanged(bool on);
};

class TaroAboutPage : public TaroPage
{
    Q_OBJECT
public:
    using TaroPage::TaroPage;

Q_SIGNALS:
    void aboutToInstall();
};

#endif // TAROPAGES_H

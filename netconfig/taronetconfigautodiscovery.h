#ifndef TARONETCONFIGAUTODISCOVERY_H
#define TARONETCONFIGAUTODISCOVERY_H

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

// The discovery entries the server wants announced. This in-process stand-in records them and
// reports every update as completed at once; the announcing itself comes with the network
// configuration.
class TaroNetConfigAutoDiscovery : public QObject
{
    Q_OBJECT
public:
    struct Service
    {
        QString type;
        QString name;
        int port = 0;
    };

    explicit TaroNetConfigAutoDiscovery(QObject *parent = nullptr);
    ~TaroNetConfigAutoDiscovery() override;

    void clearServices();
    bool addService(const QString &type, const QString &name, int port);
    bool update(bool force);

    QList<Service> services() const;
    // Updates that found a change or were forced.
    int renewals() const;

Q_SIGNALS:
    void updateCompleted();

private:
    mutable QMutex m_mutex; // guards m_services, m_changed and m_renewals
    QList<Service> m_services;
    bool m_changed = false;
    int m_renewals = 0;
};

#endif // TARONETCONFIGAUTODISCOVERY_H

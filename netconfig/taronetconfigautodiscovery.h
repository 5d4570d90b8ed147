#ifndef TARONETCONFIGAUTODISCOVERY_H
#define TARONETCONFIGAUTODISCOVERY_H

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>

class TaroNetConfig;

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

    // `owner` is the configuration that made it (may be null); `properties` its identity map.
    explicit TaroNetConfigAutoDiscovery(
        TaroNetConfig *owner = nullptr, const QVariantMap &properties = QVariantMap());
    ~TaroNetConfigAutoDiscovery() override;

    void clearServices();
    bool addService(const QString &type, const QString &name, int port);
    bool update(bool force);

    TaroNetConfig *owner() const { return m_owner; }
    QVariantMap properties() const { return m_properties; }
    QList<Service> services() const;
    // Updates that found a change or were forced.
    int renewals() const;

Q_SIGNALS:
    void updateCompleted();

private:
    TaroNetConfig *const m_owner;
    const QVariantMap m_properties;
    mutable QMutex m_mutex; // guards m_services, m_changed and m_renewals
    QList<Service> m_services;
    bool m_changed = false;
    int m_renewals = 0;
};

#endif // TARONETCONFIGAUTODISCOVERY_H

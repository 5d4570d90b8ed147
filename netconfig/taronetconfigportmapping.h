#ifndef TARONETCONFIGPORTMAPPING_H
#define TARONETCONFIGPORTMAPPING_H

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

class TaroNetConfig;

// The port mappings the server wants on the router. This in-process stand-in records them,
// finds no router and reports every pass as completed at once; the router's addresses can be
// set by whoever plays the router.
class TaroNetConfigPortMapping : public QObject
{
    Q_OBJECT
public:
    struct Mapping
    {
        QString name;
        bool isUdp = false;
        int port = 0;
        int externalPort = 0;
    };

    // `owner` is the configuration that made it (may be null).
    explicit TaroNetConfigPortMapping(TaroNetConfig *owner = nullptr);
    ~TaroNetConfigPortMapping() override;

    void clearMappings();
    bool addMapping(const QString &name, int port, bool isUdp);
    bool update(bool force);

    QHostAddress internalAddress() const;
    QHostAddress externalAddress() const;
    void setInternalAddress(const QHostAddress &address);
    void setExternalAddress(const QHostAddress &address);

    TaroNetConfig *owner() const { return m_owner; }
    QList<Mapping> mappings() const;
    // Passes that found a change or were forced.
    int passes() const;

Q_SIGNALS:
    void portUpdated(bool isUdp, int port, int externalPort);
    void externalAddressUpdated();
    void updateCompleted();

private:
    TaroNetConfig *const m_owner;
    mutable QMutex m_mutex; // guards every field below
    QList<Mapping> m_mappings;
    bool m_changed = false;
    int m_passes = 0;
    QHostAddress m_internalAddress;
    QHostAddress m_externalAddress;
};

#endif // TARONETCONFIGPORTMAPPING_H

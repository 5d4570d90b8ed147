#ifndef TAROSTREAMSERVER_H
#define TAROSTREAMSERVER_H

#include "net/taronetserver.h"

#include <QMutex>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class TaroRsaKey;

// The daemon's server: device identity from the option table, version and method checks before
// any handler, the index page, the RTSP "CSeq"/"Session" echo, and the registration with the
// outside PIN service. Lives on the main thread; the request checks run on pool threads.
class TaroStreamServer : public TaroNetServer
{
    Q_OBJECT
public:
    // The methods HTTP clients may use.
    static const char kAllowedMethods[];
    static const int kPinRegistrationDelay = 30000;
    static const int kPinTransferTimeout = 30000;

    TaroStreamServer(int port, int maxConnections, QObject *parent = nullptr);
    ~TaroStreamServer() override;

    bool parseRequest(
        TaroNetRequest *request, TaroNetResponse *response, QIODevice *socket) override;
    bool answerRequest(TaroNetRequest *request, TaroNetResponse *response) override;

    // The PIN the PIN service gave this server; empty when none. Any thread.
    QString serverPin() const;
    void setServerPin(const QString &pin);
    // The PIN service's public key, loaded once from the option "key.pin.public".
    static const TaroRsaKey &pinServiceKey();

    // The PIN service endpoint: the option "url.pin", unless the environment variable
    // PLUME_PIN_URL or this setter names another.
    QUrl pinServiceUrl() const;
    void setPinServiceUrl(const QUrl &url);
    // How long one registration may take on the wire, and how long registerPinLater waits.
    void setPinTransferTimeout(int msecs);
    void setPinRegistrationDelay(int msecs);

public Q_SLOTS:
    void stop() override;
    void registerPin();
    void registerPinLater();
    void unregisterPin();

Q_SIGNALS:
    void serverPinUpdated();

protected Q_SLOTS:
    void onNetworkChanged() override;

private Q_SLOTS:
    void parsePinReply(QNetworkReply *reply);

private:
    QByteArray indexPage() const;
    void dropManager();

    QNetworkAccessManager *m_manager = nullptr;
    QTimer m_registrationTimer;
    mutable QMutex m_pinMutex; // guards m_pin
    QString m_pin;
    bool m_registrationActive = false;
    QUrl m_pinUrl;
    int m_transferTimeout = kPinTransferTimeout;
    int m_registrationDelay = kPinRegistrationDelay;
};

#endif // TAROSTREAMSERVER_H

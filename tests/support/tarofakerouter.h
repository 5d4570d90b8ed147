#ifndef TAROFAKEROUTER_H
#define TAROFAKEROUTER_H

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// Drives tests/support/fakerouter.py in the peer namespace of the test's LAN: starts it with a
// scenario, sends it commands and keeps the JSON line it writes for every request it gets.
class TaroFakeRouter : public QObject
{
    Q_OBJECT
public:
    explicit TaroFakeRouter(QObject *parent = nullptr);
    ~TaroFakeRouter() override;

    // Waits until the router serves; false (with its output logged) when it does not.
    bool start(const QJsonObject &scenario);
    void command(const QByteArray &line);
    // The records of one kind ("msearch", "get", "soap", "subscribe", "notify-sent", ...).
    QList<QJsonObject> records(const QString &kind) const;
    // The SOAP actions asked so far, in order.
    QStringList actions() const;
    // Waits until at least `count` records of `kind` arrived.
    bool waitForRecords(const QString &kind, int count = 1, int timeout = 30000);

    QStringList udns() const { return m_udns; }
    QString location() const { return m_location; }

private:
    void readRecords();

    QProcess m_process;
    QTemporaryDir m_dir;
    QByteArray m_buffer;
    QList<QJsonObject> m_records;
    QStringList m_udns;
    QString m_location;
};

#endif // TAROFAKEROUTER_H

#ifndef TAROFAKEUPDATESERVER_H
#define TAROFAKEUPDATESERVER_H

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// The software-update server of tests/support/fakeupdateserver.py over TLS on 127.0.0.1, with a
// certificate made for this run. Its answers are set as a table of routes (see the script).
class TaroFakeUpdateServer
{
public:
    explicit TaroFakeUpdateServer(const QString &folder);
    ~TaroFakeUpdateServer();

    // 0 when the server did not start.
    int port() const { return m_port; }
    // The PEM file a client must trust.
    QString certificate() const;
    QString url(const QString &path) const;
    bool setRoutes(const QJsonObject &routes);
    // The paths requested so far, oldest first.
    QStringList hits() const;
    void clearHits();

private:
    QString routesPath() const;
    QString hitsPath() const;

    QString m_folder;
    QProcess m_process;
    int m_port = 0;
};

#endif // TAROFAKEUPDATESERVER_H

/*
 * Runs a Python HTTPS server as a child process and steers it through files in one folder. The
 * constructor writes an empty route table, starts the script and waits for the port it prints;
 * url() needs that port. Later setRoutes() swaps the table, and hits() reads the log of requests.
 */
#include "support/tarofakeupdateserver.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {
const char kScript[] = PLUME_TEST_SOURCE_DIR "/tests/support/fakeupdateserver.py";
// Making the certificate takes a while on a busy machine.
const int kStartMsec = 60000;
} // namespace

TaroFakeUpdateServer::TaroFakeUpdateServer(const QString &folder)
    : m_folder(folder)
{
    // The folder and a first table must exist before the script starts with their paths.
    QDir().mkpath(m_folder);
    setRoutes(QJsonObject());
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"),
        { QString::fromLatin1(kScript), QStringLiteral("--cert-dir"),
            m_folder + QStringLiteral("/cert"), QStringLiteral("--routes"), routesPath(),
            QStringLiteral("--hits"), hitsPath() });
    if (!m_process.waitForStarted())
        return;
    // The timeout holds for each wait, not for the whole start. Lines other than "PORT 40123" are
    // passed over, and a failed wait leaves the port at 0.
    while (m_port == 0 && m_process.waitForReadyRead(kStartMsec)) {
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("PORT "))
            m_port = line.mid(5).toInt();
    }
}

TaroFakeUpdateServer::~TaroFakeUpdateServer()
{
    m_process.kill();
    m_process.waitForFinished();
}

QString TaroFakeUpdateServer::certificate() const
{
    return m_folder + QStringLiteral("/cert/cert.pem");
}

QString TaroFakeUpdateServer::url(const QString &path) const
{
    // The path follows the port directly, so it must begin with a slash. It is filled in last, so
    // an escape such as %20 in it is not taken for a place marker.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

bool TaroFakeUpdateServer::setRoutes(const QJsonObject &routes)
{
    // Replaced whole, so the server never reads half a table.
    const QString part = routesPath() + QStringLiteral(".part");
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QJsonDocument(routes).toJson();
    if (file.write(text) != text.size() || !file.flush())
        return false;
    file.close();
    // QFile::rename does not replace an existing file, so the old table has to go first.
    QFile::remove(routesPath());
    return QFile::rename(part, routesPath());
}

QStringList TaroFakeUpdateServer::hits() const
{
    QFile file(hitsPath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TaroFakeUpdateServer::clearHits()
{
    QFile::remove(hitsPath());
}

QString TaroFakeUpdateServer::routesPath() const
{
    return m_folder + QStringLiteral("/routes.json");
}

QString TaroFakeUpdateServer::hitsPath() const
{
    return m_folder + QStringLiteral("/hits");
}

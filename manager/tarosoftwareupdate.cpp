/*
 * Asks an https address for a newer version, downloads its installer into a temporary folder,
 * checks it and starts it. checkForUpdate() leads to onCheckFinished(), which keeps version, link
 * and checksum; update() then runs startDownload(), onDownloadData() and onDownloadFinished(). In
 * both halves a redirect repeats the request with a higher count. m_download and m_file stand for
 * the running download: handlers return when m_download is null, and reset() ends both without a
 * signal. Failures end in failCheck() for a check and in abort() for a download, and both forget
 * the update found.
 */
#include "manager/tarosoftwareupdate.h"

#include "core/taroconfig.h"
#include "core/tarojson.h"
#include "core/tarologger.h"
#include "core/tarosettings.h"
#include "core/tarozipreader.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

namespace {

const QByteArray kTag("sw-update");
const char kVersionKey[] = "update/version";
const char kTimeKey[] = "update/time";
const char kHttps[] = "https";
const char kZipSuffix[] = ".zip";
const char kSourceArgument[] = "--update-from=%1";
// Names of dynamic properties set on the replies. Each request carries its own redirect count,
// deadline and timeout mark, so a check and a download can run side by side without mixing them
// up.
const char kRedirectsProperty[] = "redirects";
const char kDeadlineProperty[] = "deadline";
const char kTimedOutProperty[] = "timedOut";
const char kFolderTemplate[] = "/plume-update-XXXXXX";
const char kFallbackName[] = "update";
// The installer may replace this program: give the caller a moment before it quits.
const int kInstallDelayMsec = 100;

// QUrl stores the scheme in lower case, so "HTTPS" passes too. The host is tested because a URL
// without one can still be valid.
bool isHttps(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String(kHttps) && !url.host().isEmpty();
}

// The URL's last path segment as a name inside our own folder.
QString downloadName(const QUrl &url)
{
    // fileName() decodes percent signs, so "a%5Cb.zip" arrives as "a\b.zip" and becomes "a_b.zip".
    QString name = url.fileName();
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(0))
            c = QLatin1Char('_');
    }
    // A path that ends in '/' has an empty last segment. That name and the two dot names would
    // mean a folder and not a file, so they become "update".
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QLatin1String(kFallbackName);
    return name;
}

} // namespace

const char TaroSoftwareUpdate::kUrlVariable[] = "PLUME_UPDATE_URL";
const char TaroSoftwareUpdate::kCaVariable[] = "PLUME_UPDATE_CA";

TaroSoftwareUpdate::TaroSoftwareUpdate(const QString &source, QObject *parent)
    : QObject(parent)
    , m_source(source)
    , m_network(new QNetworkAccessManager(this))
{
    m_stall.setSingleShot(true);
    m_stall.setInterval(kStallTimeoutMsec);
    connect(&m_stall, &QTimer::timeout, this, &TaroSoftwareUpdate::onDownloadStalled);
    TaroSettings settings;
    // Only version and time outlast a restart, not the link. isUpdateAvailable() therefore stays
    // false until a check in this run has filled m_url.
    m_version = settings.value(QLatin1String(kVersionKey)).toString();
    m_updateTime = settings.value(QLatin1String(kTimeKey)).toDateTime();
}

TaroSoftwareUpdate::~TaroSoftwareUpdate()
{
    // Cancels a running download and removes its partial file, without a signal.
    reset();
}

// A check already under way keeps its old deadline, while a stall timer that is running starts
// over with the new interval.
void TaroSoftwareUpdate::setTimeouts(int checkMsec, int stallMsec)
{
    m_checkTimeoutMsec = checkMsec;
    m_stall.setInterval(stallMsec);
}

bool TaroSoftwareUpdate::isUpdateAvailable() const
{
    // Compared as unsigned, so that a version number with its top bit set counts as large and not
    // as negative.
    return quint32(TaroConfig::parseVersion(m_version)) > quint32(TaroConfig::appVersion())
        && !m_url.isEmpty();
}

// The code is a QNetworkReply::NetworkError. It also reports refusals made here before anything
// was sent: an address that is not https gives ProtocolUnknownError, "network error = 301".
QString TaroSoftwareUpdate::networkError(int code) const
{
    return tr("network error = %1").arg(code);
}

QNetworkReply *TaroSoftwareUpdate::get(const QUrl &url, int redirects)
{
    QNetworkRequest request(url);
    // Redirects are ours to follow: only to https, and not forever.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The announced length must be the length of what is written.
    request.setRawHeader("Accept-Encoding", "identity");
    // A copy of the default configuration, so the changes below apply to this request alone.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // A server whose certificate does not verify ends the request with an error, as no handler
    // here ignores SSL errors.
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The certificates from this file are added to the known ones and do not replace them. If none
    // can be read, that is logged and the request goes on with the known ones.
    const QString caFile = qEnvironmentVariable(kCaVariable);
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile);
        if (extra.isEmpty())
            taroLog(
                kTag, TaroLogWarning, QStringLiteral("no certificate read from %1").arg(caFile));
        ssl.addCaCertificates(extra);
    }
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = m_network->get(request);
    reply->setProperty(kRedirectsProperty, redirects);
    return reply;
}

// Like get(), but with a time limit. The deadline is a point in time, not a length, so it can be
// handed on along a chain: if 4 of 10 seconds are gone at a redirect, the next request has 6 left.
QNetworkReply *TaroSoftwareUpdate::getChecked(
    const QUrl &url, int redirects, const QDeadlineTimer &deadline)
{
    QNetworkReply *reply = get(url, redirects);
    reply->setProperty(kDeadlineProperty, deadline.deadline());
    // A child of the reply, so it is deleted with it and cannot fire for a reply that is gone.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        // Set before abort(), because abort() makes the reply emit finished(), and
        // onCheckFinished() reads the mark there.
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    });
    // A deadline already passed gives 0 instead of a negative interval, and the timer fires at the
    // next pass of the event loop.
    timer->start(int(qMax<qint64>(0, deadline.remainingTime())));
    return reply;
}

QUrl TaroSoftwareUpdate::redirectTarget(QNetworkReply *reply, int *refused) const
{
    *refused = QNetworkReply::NoError;
    // No redirect returns an invalid URL with NoError. A refused target is still returned, so
    // callers must look at refused before they use the URL.
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isValid())
        return QUrl();
    // The target may be relative: "new.json", asked for from "/v1/check.json", becomes
    // "/v1/new.json".
    const QUrl url = reply->request().url().resolved(target.toUrl());
    if (!isHttps(url))
        *refused = QNetworkReply::InsecureRedirectError;
    else if (reply->property(kRedirectsProperty).toInt() >= kMaxRedirects)
        *refused = QNetworkReply::TooManyRedirectsError;
    return url;
}

void TaroSoftwareUpdate::checkForUpdate(bool autoUpdate)
{
    taroLog(kTag, TaroLogInfo, QStringLiteral("start checking new server version"));
    m_autoUpdate = autoUpdate;
    const QString configured = qEnvironmentVariable(kUrlVariable);
    // A non-empty environment variable takes precedence over the configured address.
    const QUrl url(
        configured.isEmpty() ? TaroConfig::option("url.update") : configured, QUrl::TolerantMode);
    // Here checkFailed is emitted before this method returns, so the caller must be connected by
    // then.
    if (!isHttps(url)) {
        failCheck(networkError(QNetworkReply::ProtocolUnknownError));
        return;
    }
    QNetworkReply *reply = getChecked(url, 0, QDeadlineTimer(m_checkTimeoutMsec));
    connect(reply, &QNetworkReply::finished, this, &TaroSoftwareUpdate::onCheckFinished);
}

// Runs once for each request of a redirect chain; only the last one reaches the parsing below.
void TaroSoftwareUpdate::onCheckFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Read before close(), as a closed device gives no more data. deleteLater() keeps the reply
    // alive until control is back in the event loop, so its properties and error can still be read
    // below.
    const QByteArray body = reply->readAll();
    reply->close();
    reply->deleteLater();

    // Tested before error(): the abort() of the timer also sets an error, which would otherwise
    // hide the timeout behind a number.
    if (reply->property(kTimedOutProperty).toBool()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("no answer from %1 within %2 ms")
                .arg(reply->request().url().toDisplayString())
                .arg(m_checkTimeoutMsec));
        failCheck(tr("timed out"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        failCheck(networkError(reply->error()));
        return;
    }
    int refused = QNetworkReply::NoError;
    const QUrl target = redirectTarget(reply, &refused);
    if (refused != QNetworkReply::NoError) {
        failCheck(networkError(refused));
        return;
    }
    if (target.isValid()) {
        // The whole chain shares the first request's time.
        QDeadlineTimer deadline;
        deadline.setDeadline(reply->property(kDeadlineProperty).toLongLong());
        QNetworkReply *next
            = getChecked(target, reply->property(kRedirectsProperty).toInt() + 1, deadline);
        connect(next, &QNetworkReply::finished, this, &TaroSoftwareUpdate::onCheckFinished);
        return;
    }

    // The expected body is an object whose "win32" member holds "url", "version" and "sha256". If
    // that member is missing, the map is empty and the check fails.
    const QVariantMap platform
        = TaroJson::fromJson(body).toMap().value(QStringLiteral("win32")).toMap();
    const QString url = platform.value(QStringLiteral("url")).toString();
    // The installer is run unseen: it only ever comes over a checked https link.
    if (platform.isEmpty() || !isHttps(QUrl(url, QUrl::StrictMode))) {
        failCheck(tr("invalid reply for this platform"));
        return;
    }
    m_version
        = TaroConfig::normalizeVersion(platform.value(QStringLiteral("version")).toString(), false);
    m_url = url;
    // Brought into the form toHex() gives, lower case without spaces, because onDownloadFinished()
    // compares bytes. Without a checksum in the reply it is empty, and nothing is compared.
    m_sha256 = platform.value(QStringLiteral("sha256")).toString().trimmed().toLower().toLatin1();
    m_updateTime = QDateTime::currentDateTime();
    {
        // Written before the signal, so that a slot reading the settings finds the new values.
        TaroSettings settings;
        settings.setValue(QLatin1String(kVersionKey), m_version);
        settings.setValue(QLatin1String(kTimeKey), m_updateTime);
        settings.sync();
    }
    // Emitted for each valid reply, even if the version is not newer: isUpdateAvailable() tells
    // the two apart.
    Q_EMIT updateAvailable();
    // update() reads the members when the timer fires. If they have been cleared by then, it does
    // nothing.
    if (m_autoUpdate && isUpdateAvailable())
        QTimer::singleShot(kInstallDelayMsec, this, qOverload<>(&TaroSoftwareUpdate::update));
}

void TaroSoftwareUpdate::update()
{
    update(m_version, m_url);
}

void TaroSoftwareUpdate::update(const QString &version, const QString &url)
{
    // Looks at the members and not at the arguments: unless a check has succeeded before, the call
    // ends here without a signal.
    if (m_version.isEmpty() || m_url.isEmpty())
        return;
    // A download already running is dropped silently and its file removed before the new one
    // starts.
    reset();
    taroLog(kTag, TaroLogInfo, QStringLiteral("start updating server version %1").arg(version));
    const QUrl target(url);
    if (!isHttps(target)) {
        abort(networkError(QNetworkReply::ProtocolUnknownError));
        return;
    }
    startDownload(target, 0);
}

void TaroSoftwareUpdate::startDownload(const QUrl &url, int redirects)
{
    // Each request of a redirect chain counts and hashes from zero. Callers run reset() first, so
    // no file is open here.
    m_hash.reset();
    m_written = 0;
    m_download = get(url, redirects);
    // Progress follows the bytes written (onDownloadData), not Qt's progress signal, which
    // comes at most every 100 ms and may come only once, at the end.
    connect(m_download, &QNetworkReply::readyRead, this, &TaroSoftwareUpdate::onDownloadData);
    // Arriving headers count as a sign of life and start the stall timer over, as data does in
    // onDownloadData().
    connect(m_download, &QNetworkReply::metaDataChanged, &m_stall, qOverload<>(&QTimer::start));
    connect(m_download, &QNetworkReply::finished, this, &TaroSoftwareUpdate::onDownloadFinished);
    // Started right away, so a server that never answers is caught as well.
    m_stall.start();
}

void TaroSoftwareUpdate::onDownloadData()
{
    if (!m_download)
        return;
    m_stall.start();
    // The body of a redirect is no part of the installer.
    if (m_download->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 == 3) {
        m_download->readAll();
        return;
    }
    // No byte, no file: an empty answer leaves nothing behind.
    if (!m_file && m_download->bytesAvailable() <= 0)
        return;
    if (!m_file) {
        // A temporary folder that is missing gives an empty path: never fall back to the root.
        const QString base = QDir::tempPath();
        if (!QDir::isAbsolutePath(base)) {
            taroLog(kTag, TaroLogWarning, QStringLiteral("no temporary folder"));
            abort(tr("can't write file"));
            return;
        }
        QTemporaryDir folder(base + QLatin1String(kFolderTemplate));
        // The folder has to outlive this local object. reset() removes it if the download fails.
        folder.setAutoRemove(false);
        if (!folder.isValid()) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't make a download folder : %1").arg(folder.errorString()));
            abort(tr("can't write file"));
            return;
        }
        m_folder = folder.path();
        // Named after m_url and not after a redirect's target, so the .zip test in
        // onDownloadFinished() goes by the published link.
        m_file = new QFile(QDir(m_folder).filePath(downloadName(QUrl(m_url))), this);
        // Unbuffered: a write that fails (a full disk) fails here, not at a later flush.
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't open %1 : %2")
                    .arg(m_file->fileName(), m_file->errorString()));
            abort(tr("can't write file"));
            return;
        }
        // Sent once for a download, when its first bytes are there; -1 means that the server
        // announced no length.
        Q_EMIT downloadStarted(m_download->header(QNetworkRequest::ContentLengthHeader).isValid()
                ? m_download->header(QNetworkRequest::ContentLengthHeader).toLongLong()
                : -1);
        // The slot above may have cancelled the download.
        if (!m_download || !m_file)
            return;
    }
    char chunk[kChunkSize];
    qint64 read = 0;
    do {
        if (m_download->atEnd())
            break;
        read = m_download->read(chunk, kChunkSize);
        if (read <= 0)
            break;
        // abort() clears m_download and m_file, so the method must return at once.
        if (m_file->write(chunk, read) != read) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't write %1 : %2")
                    .arg(m_file->fileName(), m_file->errorString()));
            abort(tr("can't write file"));
            return;
        }
        // The hash takes the very bytes that were written, so the file need not be read again for
        // the checksum.
        m_hash.addData(chunk, int(read));
        m_written += read;
    } while (read == kChunkSize);
    const QVariant announced = m_download->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid())
        onDownloadProgress(m_written, announced.toLongLong());
}

void TaroSoftwareUpdate::onDownloadProgress(qint64 received, qint64 total)
{
    // 50 of 200 bytes report 25.0, while the full 200 report nothing. A total of 0 is never
    // divided by, since no count is below it.
    if (received < total)
        Q_EMIT updateProgress(double(received) * 100.0 / double(total));
}

void TaroSoftwareUpdate::onDownloadFinished()
{
    QNetworkReply *reply = m_download;
    if (!reply)
        return;
    m_stall.stop();
    // Fetches bytes still waiting in the reply. Writing them can fail and call abort(), hence the
    // second test of m_download.
    if (reply->error() == QNetworkReply::NoError)
        onDownloadData();
    if (!m_download)
        return;
    // Cleared first, so that a reset() from here on does not abort a reply that has already
    // finished.
    m_download = nullptr;
    reply->close();
    reply->deleteLater();

    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // Also when not a byte came: that is a short body too, not a network error.
    const bool redirect
        = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 == 3;
    // For example 700 of 1000 announced bytes, whether the reply ended without an error or because
    // the server closed the connection. Redirects are left out, as their bodies are never counted.
    const bool truncated = !redirect && announced.isValid() && m_written < announced.toLongLong()
        && (reply->error() == QNetworkReply::NoError
            || reply->error() == QNetworkReply::RemoteHostClosedError);
    if (truncated) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("download ended after %1 of %2 bytes")
                .arg(m_written)
                .arg(announced.toLongLong()));
        abort(tr("download failed"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        abort(networkError(reply->error()));
        return;
    }
    int refused = QNetworkReply::NoError;
    const QUrl target = redirectTarget(reply, &refused);
    if (refused != QNetworkReply::NoError) {
        abort(networkError(refused));
        return;
    }
    // The reply can still be read after reset(), which no longer knows it and whose deletion waits
    // for the event loop.
    if (target.isValid()) {
        reset();
        startDownload(target, reply->property(kRedirectsProperty).toInt() + 1);
        return;
    }
    if (!m_file || m_written == 0) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("download ended without data"));
        abort(tr("download failed"));
        return;
    }
    // m_file is still set at this point, so abort() deletes the file that did not match.
    if (!m_sha256.isEmpty() && m_hash.result().toHex() != m_sha256) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("checksum of %1 does not match").arg(m_file->fileName()));
        abort(tr("download failed"));
        return;
    }

    QString path = m_file->fileName();
    m_file->close();
    const bool flushed = m_file->error() == QFileDevice::NoError;
    m_file->deleteLater();
    // From here on reset() leaves the file alone. The started installer needs that, because the
    // destructor calls reset() too; the branch below therefore removes the file itself.
    m_file = nullptr;
    if (!flushed) {
        QFile::remove(path);
        QDir().rmdir(m_folder);
        abort(tr("can't write file"));
        return;
    }

    // The first entry is taken as the program to run, though the whole archive is unpacked so that
    // files beside it are there too.
    if (path.endsWith(QLatin1String(kZipSuffix))) {
        TaroZipReader zip(path);
        TaroZipEntryInfo info;
        if (!zip.goToFirstEntry() || !zip.entryInfo(info) || !zip.extractToFolder(m_folder)) {
            abort(tr("can't read zip file"));
            return;
        }
        path = QDir(m_folder).filePath(TaroZipReader::safeFileName(info.name));
    }

    // A file just written has no execute permission, and without it the start below would fail.
    // The other permissions are kept.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    // Detached, so the installer goes on after this program has quit. It is told m_source and runs
    // in the download folder.
    if (!QProcess::startDetached(
            path, { QString::fromLatin1(kSourceArgument).arg(m_source) }, m_folder)) {
        abort(tr("can't launch update"));
        return;
    }
    QTimer::singleShot(kInstallDelayMsec, this, &TaroSoftwareUpdate::aboutToInstall);
}

void TaroSoftwareUpdate::onDownloadStalled()
{
    // The last onDownloadData() starts the timer again after onDownloadFinished() stopped it, so
    // it can fire with no download left.
    if (!m_download)
        return;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("download of %1 stalled : no data for %2 ms")
            .arg(m_download->request().url().toDisplayString())
            .arg(m_stall.interval()));
    abort(tr("download failed"));
}

void TaroSoftwareUpdate::abort(const QString &reason)
{
    // Done before the signal, so a slot on updateAborted finds no download running. The update is
    // forgotten as well, and a retry needs a new check first.
    reset();
    taroLog(kTag, TaroLogWarning, QStringLiteral("last update cancelled (%1)").arg(reason));
    forgetUpdate();
    Q_EMIT updateAborted(reason);
}

void TaroSoftwareUpdate::failCheck(const QString &reason)
{
    // Nothing was being updated: a running download, if any, goes on.
    taroLog(kTag, TaroLogWarning, QStringLiteral("update check failed (%1)").arg(reason));
    // Also drops what an earlier check had found, so isUpdateAvailable() turns false.
    forgetUpdate();
    Q_EMIT checkFailed(reason);
}

void TaroSoftwareUpdate::forgetUpdate()
{
    m_version.clear();
    m_url.clear();
    m_sha256.clear();
    TaroSettings settings;
    settings.remove(QLatin1String(kVersionKey));
    settings.remove(QLatin1String(kTimeKey));
    settings.sync();
}

void TaroSoftwareUpdate::reset()
{
    // May be called at any time, also twice in a row: each part is skipped when there is nothing
    // to end.
    m_stall.stop();
    if (m_download) {
        QNetworkReply *reply = m_download;
        m_download = nullptr;
        // Disconnected before abort(), which emits finished() and would otherwise lead into
        // onDownloadFinished().
        reply->disconnect();
        reply->abort();
        reply->close();
        reply->deleteLater();
    }
    if (m_file) {
        m_file->close();
        m_file->remove();
        m_file->deleteLater();
        m_file = nullptr;
        // Only our own folder, and only once it is empty.
        QDir().rmdir(m_folder);
    }
}

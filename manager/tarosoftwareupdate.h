#ifndef TAROSOFTWAREUPDATE_H
#define TAROSOFTWAREUPDATE_H

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Checks the update address for a newer version, downloads its installer over HTTPS into a
// private folder, unpacks a ".zip" and starts the installer detached. Main thread only.
class TaroSoftwareUpdate : public QObject
{
    Q_OBJECT
public:
    // The check goes here instead of the option "url.update" when set (tests, staging).
    static const char kUrlVariable[];
    // A PEM file of extra trusted certificates for the check and the download.
    static const char kCaVariable[];
    // Longest redirect chain followed; a longer one is a network error.
    static const int kMaxRedirects = 5;
    // Bytes copied from the reply per read.
    static const int kChunkSize = 8192;
    // A check that has no answer by then has failed; so has a download that brought no byte
    // for that long. Servers that accept and never answer would otherwise keep them forever.
    static const int kCheckTimeoutMsec = 30000;
    static const int kStallTimeoutMsec = 30000;

    explicit TaroSoftwareUpdate(const QString &source, QObject *parent = nullptr);
    ~TaroSoftwareUpdate() override;

    QString version() const { return m_version; }
    QString url() const { return m_url; }
    QDateTime updateTime() const { return m_updateTime; }
    bool hasUpdateInfo() const { return !m_version.isEmpty() && !m_url.isEmpty(); }
    bool isUpdateAvailable() const;
    bool isDownloading() const { return m_download && m_file; }
    // The folder of the running or last download; empty before the first.
    QString downloadFolder() const { return m_folder; }
    // Replaces the two time-outs above (tests); applies to checks and downloads started later.
    void setTimeouts(int checkMsec, int stallMsec);

Q_SIGNALS:
    void updateAvailable();
    void updateAborted(const QString &reason);
    // The check ended without a usable answer; what was known of an update is forgotten.
    void checkFailed(const QString &reason);
    void updateProgress(double percent);
    void aboutToInstall();
    // The first data of a download has been written; total is its announced size, -1 unknown.
    void downloadStarted(qint64 total);

public Q_SLOTS:
    void checkForUpdate(bool autoUpdate = false);
    void update();
    void update(const QString &version, const QString &url);
    void abort(const QString &reason);

private Q_SLOTS:
    void onCheckFinished();
    void onDownloadData();
    void onDownloadProgress(qint64 received, qint64 total);
    void onDownloadFinished();
    void onDownloadStalled();

private:
    QNetworkReply *get(const QUrl &url, int redirects);
    // A check request ended by `deadline` at the latest.
    QNetworkReply *getChecked(const QUrl &url, int redirects, const QDeadlineTimer &deadline);
    void failCheck(const QString &reason);
    void forgetUpdate();
    void startDownload(const QUrl &url, int redirects);
    // The reply's redirect target when it is one that may be followed; sets *refused to the
    // error when it may not.
    QUrl redirectTarget(QNetworkReply *reply, int *refused) const;
    void reset();
    QString networkError(int code) const;

    const QString m_source;
    QNetworkAccessManager *m_network;
    QNetworkReply *m_download = nullptr;
    QFile *m_file = nullptr;
    QString m_folder;
    QString m_version;
    QString m_url;
    // Lower-case hex SHA-256 the installer must have; empty when the document offers none.
    QByteArray m_sha256;
    QCryptographicHash m_hash { QCryptographicHash::Sha256 };
    qint64 m_written = 0;
    QDateTime m_updateTime;
    bool m_autoUpdate = false;
    int m_checkTimeoutMsec = kCheckTimeoutMsec;
    // Restarted by every byte of the running download.
    QTimer m_stall;
};

#endif // TAROSOFTWAREUPDATE_H

/*
 * Tests the software update, and the About page that drives it, against a local fake TLS server. A
 * network test typically describes the server's replies as a table of routes, lets a check run,
 * then starts the update and waits for its signals. The "installer" is a shell script that writes
 * down its arguments, so the existence of that file tells whether it was started. The tests share
 * the server, a temporary folder, the stored settings and the environment variables for the check
 * address, the CA file and the temporary path. init() resets the settings, the arguments file, the
 * hit list and the CA variable; a test that changes the address or TMPDIR puts it back itself.
 */
#include "core/tarosettings.h"
#include "manager/taroaboutpage.h"
#include "manager/tarosoftwareupdate.h"
#include "support/tarofakeupdateserver.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

const char kCheckPath[] = "/version";
const char kInstallerName[] = "setup.exe";
const char kCancelReason[] = "cancelled by user";

// A translation that supplies only the translator's credit.
class CreditTranslator : public QTranslator
{
public:
    // Returning a null string for other texts makes Qt fall back to the source text, so the rest
    // of the page stays in English.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
        int n) const override
    {
        Q_UNUSED(disambiguation)
        Q_UNUSED(n)
        if (qstrcmp(context, "TaroAboutPage") == 0 && qstrcmp(sourceText, "@translator") == 0)
            return QStringLiteral("Translated by a tester");
        return QString();
    }
    // The base class reports itself empty as long as no translation file is loaded, and
    // installTranslator() then returns false, which would fail the test that installs this one.
    bool isEmpty() const override { return false; }
};

// Builds the version document with its single "win32" entry, for example
// {"win32":{"version":"3.7","url":"..."}}. An empty sha256 leaves the key out altogether, so the
// update sees a document without a checksum rather than one with an empty checksum.
QJsonObject document(const QString &version, const QString &url, const QString &sha256 = QString())
{
    QJsonObject platform { { "version", version }, { "url", url } };
    if (!sha256.isEmpty())
        platform.insert(QStringLiteral("sha256"), sha256);
    return QJsonObject { { "win32", platform } };
}

// Wraps text as a route that the fake server answers with directly, as opposed to the routes below
// that name a "file" or a "location".
QJsonObject body(const QByteArray &text)
{
    return QJsonObject { { "body", QString::fromUtf8(text) } };
}

// An update server on 127.0.0.1 that accepts each connection and then either never says a word
// (not even its side of the TLS handshake) or closes it at once.
class SilentServer : public QObject
{
public:
    enum Kind { NeverAnswers, Closes };

    explicit SilentServer(Kind kind)
    {
        // One newConnection signal can stand for several waiting connections, hence the loop until
        // none is pending. A socket that is not closed stays open as a child of m_server, which
        // frees it when the server goes; a closed one is deleted later from the event loop.
        connect(&m_server, &QTcpServer::newConnection, this, [this, kind] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++accepted;
                if (kind == Closes) {
                    socket->close();
                    socket->deleteLater();
                }
            }
        });
        // Port 0 lets the system choose a free port. A failure to listen isn't reported here, so
        // users of the class ask isListening() before they use url().
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    bool isListening() const { return m_server.isListening(); }
    // The scheme is https although this server knows no TLS: the client refuses a plain http
    // address before it connects, as refusesPlainCheckAddress() shows, and the server would then
    // see no connection.
    QString url(const QString &path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

    // Tells a client that really connected from one that failed earlier. It grows only while the
    // test's event loop runs, so a test may have to wait for it.
    int accepted = 0;

private:
    QTcpServer m_server;
};

// Short stand-ins for the 30 s of the product, so the tests need not wait that long. Each is
// kept well above what it must not cut short on a loaded machine: the check one above the
// connection to a server that then says nothing (the time-out ends the check only once the
// server has it), the stall one above the gaps of a download that does come (the TLS server's
// first bytes).
const int kTestCheckTimeoutMsec = 3000;
const int kTestStallTimeoutMsec = 3000;

// Lists what lies in the temporary folder. QDir sorts by name by default, so two listings can be
// compared directly to find out whether a download left something behind. The folder follows
// TMPDIR at the time of the call.
QStringList tempEntries()
{
    return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void comparesOfferedVersion_data();
    void comparesOfferedVersion();
    void refusesUnusableDocument_data();
    void refusesUnusableDocument();
    void followsOnlySafeRedirects_data();
    void followsOnlySafeRedirects();
    void startsCheckedInstaller_data();
    void startsCheckedInstaller();
    void refusesBadDownload_data();
    void refusesBadDownload();
    void cancelsDownloadOfUnknownSize();
    void updateBeforeCheckDoesNothing();
    void refusesPlainCheckAddress();
    void reportsUnwritableDownload();
    void endsCheckWithoutAnswer_data();
    void endsCheckWithoutAnswer();
    void endsStalledDownload_data();
    void endsStalledDownload();

    void showsVersionAndHidesCredit();
    void showsTranslatorCreditWhenTranslated();
    void shortensNamedReason();
    void drivesUpdateFromButton();

private:
    void check(TaroSoftwareUpdate *update, const QJsonObject &routes);
    // Serves the installer stub under `name`; the stub writes its arguments to argsPath().
    QByteArray installerStub() const;
    // The file exists once an installer stub has run to its end. init() removes it, so a test can
    // take its presence as proof that its own update started something.
    QString argsPath() const { return m_dir.filePath(QStringLiteral("installer-args")); }
    QString makeZip(const QString &entryName);

    // Declared before the server, and therefore destroyed after it: the server's files live in
    // this folder.
    QTemporaryDir m_dir;
    // Null until initTestCase() has run. The one server is kept for the whole run, and the tests
    // give it new routes.
    std::unique_ptr<TaroFakeUpdateServer> m_server;
};

void TestUpdate::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The server comes first because the variables set below are taken from its certificate and
    // its address.
    m_server = std::make_unique<TaroFakeUpdateServer>(m_dir.filePath(QStringLiteral("server")));
    QVERIFY2(m_server->port() > 0, "the fake update server did not start");
    qputenv(TaroSoftwareUpdate::kCaVariable, QFile::encodeName(m_server->certificate()));
    qputenv(TaroSoftwareUpdate::kUrlVariable, m_server->url(kCheckPath).toUtf8());
    // Downloads land in private folders under the test's own temporary folder.
    qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(QStringLiteral("tmp"))));
    // Qt does not create the folder that TMPDIR names. Without it a download can't be written,
    // which is the case reportsUnwritableDownload() sets up on purpose.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("tmp"))));
}

// Runs before each data row as well as before each test function. A version left in the settings
// would be picked up by the next TaroSoftwareUpdate, and the row with the untrusted certificate
// removes the CA variable, so both are put right here.
void TestUpdate::init()
{
    TaroSettings().clear();
    QFile::remove(argsPath());
    m_server->clearHits();
    qputenv(TaroSoftwareUpdate::kCaVariable, QFile::encodeName(m_server->certificate()));
}

// The script prints its arguments one to a line into a ".part" file and then renames it. A rename
// within one folder is a single step, so a test that waits for argsPath() to exist can't read a
// half-written file.
QByteArray TestUpdate::installerStub() const
{
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(argsPath()) + ".part'\n"
        + "mv '" + QFile::encodeName(argsPath()) + ".part' '" + QFile::encodeName(argsPath())
        + "'\n";
}

// Packs the installer stub into a zip under the given entry name and returns the path of the
// archive, or an empty string if the stub can't be written or Python fails. The entry name may
// contain a folder, such as "sub/setup.exe", without that folder existing on disk, because Python
// stores the name it is given and not that of the stub.
QString TestUpdate::makeZip(const QString &entryName)
{
    const QString stub = m_dir.filePath(QStringLiteral("stub"));
    QFile file(stub);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(installerStub());
    file.close();
    // The hash stands in for the entry name, whose slash in "sub/setup.exe" would otherwise point
    // into a folder that doesn't exist.
    const QString zip = m_dir.filePath(QStringLiteral("archive-%1.zip").arg(qHash(entryName)));
    // Blocks until Python ends. A program that can't be started or crashes gives a negative code,
    // so testing for 0 covers these cases too. The paths travel as arguments rather than inside
    // the script, so they need no quoting.
    const int rc = QProcess::execute(QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral(
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], sys.argv[3])"),
            zip, stub, entryName });
    return rc == 0 ? zip : QString();
}

// Gives the server its routes, runs one check and returns when it has ended either way; the caller
// finds out which with its own spies or from the state of the update object. The spies exist
// before the check starts because a check can fail within checkForUpdate() itself, and such a
// signal would otherwise be missed for the full 20 seconds.
void TestUpdate::check(TaroSoftwareUpdate *update, const QJsonObject &routes)
{
    QVERIFY(m_server->setRoutes(routes));
    QSignalSpy done(update, &TaroSoftwareUpdate::updateAvailable);
    QSignalSpy failed(update, &TaroSoftwareUpdate::checkFailed);
    update->checkForUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(done.count() + failed.count() > 0, 20000);
}

// The running version is 3.6.1, so "newer" tells whether the offered one lies above it. "stored"
// is the form in which the version is kept and compared.
void TestUpdate::comparesOfferedVersion_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("newer");
    QTest::newRow("own version") << "3.6.1"
                                 << "3.6.1" << false;
    QTest::newRow("older") << "3.5"
                           << "3.5" << false;
    QTest::newRow("newer") << "3.7"
                           << "3.7" << true;
    // A beta is turned into a plain number that fits between releases: 3.6.102 is above 3.6.1,
    // because 102 is greater than 1 in the third place, and still below 3.7.
    QTest::newRow("beta") << "3.7 beta 2"
                          << "3.6.102" << true;
}

void TestUpdate::comparesOfferedVersion()
{
    QFETCH(QString, offered);
    QFETCH(QString, stored);
    QFETCH(bool, newer);
    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    QSignalSpy available(&update, &TaroSoftwareUpdate::updateAvailable);
    // One second of slack, so that a stored time that has lost its milliseconds still doesn't
    // count as earlier than the check.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    check(&update,
        { { kCheckPath,
            body(QJsonDocument(document(offered, m_server->url("/setup.exe"))).toJson()) } });
    // The signal comes for an equal or older version too: it says that the check got an answer.
    // Whether that answer is worth installing is told by isUpdateAvailable().
    QCOMPARE(available.count(), 1);
    QCOMPARE(update.version(), stored);
    QCOMPARE(update.isUpdateAvailable(), newer);
    QVERIFY(update.hasUpdateInfo());
    TaroSettings settings;
    QCOMPARE(settings.value("update/version").toString(), stored);
    QVERIFY(settings.value("update/time").toDateTime() >= before);
    QVERIFY(logger.messages("sw-update").contains("start checking new server version"));
    // A new instance knows the version but not where to get it.
    TaroSoftwareUpdate later(QStringLiteral("ui"));
    QCOMPARE(later.version(), stored);
    QVERIFY(!later.hasUpdateInfo());
}

// The replies arrive without a network error but hold no usable entry for win32: no entry at all,
// text that isn't JSON, another platform, an entry without fields, and an installer address
// without TLS. The same reason is expected for all of them.
void TestUpdate::refusesUnusableDocument_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("html page") << QByteArray("<html><body>Moved</body></html>");
    QTest::newRow("other platform")
        << QByteArray("{\"mac\":{\"version\":\"3.7\",\"url\":\"https://127.0.0.1/x.dmg\"}}");
    QTest::newRow("empty win32") << QByteArray("{\"win32\":{}}");
    QTest::newRow("plain http installer")
        << QByteArray("{\"win32\":{\"version\":\"3.7\",\"url\":\"http://127.0.0.1/setup.exe\"}}");
}

void TestUpdate::refusesUnusableDocument()
{
    QFETCH(QByteArray, reply);
    {
        // An earlier result is stored before the update object is made, so that the failing check
        // has something to erase, both in the object and in the settings.
        TaroSettings settings;
        settings.setValue("update/version", "3.7");
        settings.setValue("update/time", QDateTime::currentDateTime());
    }
    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    // Makes sure the stored version was really loaded; otherwise the test for an empty version
    // below would prove nothing.
    QCOMPARE(update.version(), QStringLiteral("3.7"));
    QSignalSpy failed(&update, &TaroSoftwareUpdate::checkFailed);
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    check(&update, { { kCheckPath, body(reply) } });
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("invalid reply for this platform"));
    // A check that fails cancelled no update.
    QCOMPARE(aborted.count(), 0);
    QVERIFY(update.version().isEmpty());
    QVERIFY(!update.hasUpdateInfo());
    TaroSettings settings;
    QVERIFY(!settings.contains("update/version"));
    QVERIFY(!settings.contains("update/time"));
    QVERIFY(logger.messages("sw-update")
                .contains("update check failed (invalid reply for this platform)"));
}

// "requests" counts what reaches the server, the first request included. The error numbers agree
// with Qt's QNetworkReply::NetworkError: 10 for too many redirects, 11 for a redirect to a less
// secure address, 6 for a failed TLS handshake.
void TestUpdate::followsOnlySafeRedirects_data()
{
    QTest::addColumn<QString>("routes"); // "from>to" pairs joined by blanks
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("reason"); // empty: the check succeeds
    QTest::addColumn<int>("requests");
    // The four requests are /version, /a, /b and /c.
    QTest::newRow("chain of three") << "/version>/a /a>/b /b>/c" << true << "" << 4;
    // The first request and five followed redirects make six; the next redirect is not followed.
    QTest::newRow("loop stopped at the cap")
        << "/version>/a /a>/version" << true << "network error = 10" << 6;
    QTest::newRow("http target refused")
        << "/version>http://127.0.0.1:1/c" << true << "network error = 11" << 1;
    // No request is counted, because the handshake fails before the client sends one.
    QTest::newRow("untrusted certificate") << "" << false << "network error = 6" << 0;
}

void TestUpdate::followsOnlySafeRedirects()
{
    QFETCH(QString, routes);
    QFETCH(bool, trusted);
    QFETCH(QString, reason);
    QFETCH(int, requests);
    // Without the CA variable the client has no reason to accept the test server's certificate.
    if (!trusted)
        qunsetenv(TaroSoftwareUpdate::kCaVariable);
    QJsonObject table;
    QString last = kCheckPath;
    for (const QString &pair : routes.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList ends = pair.split(QLatin1Char('>'));
        const QString target
            = ends[1].startsWith(QLatin1Char('/')) ? m_server->url(ends[1]) : ends[1];
        table.insert(ends[0], QJsonObject { { "status", 302 }, { "location", target } });
        last = ends[1];
    }
    // The document is served where the chain ends. In the loop, last is "/version", which is
    // already a redirect; putting the document there would replace it and end the loop. A target
    // on another address gets no route, as it must not be asked for.
    if (last.startsWith(QLatin1Char('/')) && !table.contains(last))
        table.insert(
            last, body(QJsonDocument(document("3.7", m_server->url("/setup.exe"))).toJson()));
    if (routes.isEmpty())
        table.insert(
            kCheckPath, body(QJsonDocument(document("3.7", m_server->url("/setup.exe"))).toJson()));

    TaroSoftwareUpdate update(QStringLiteral("ui"));
    QSignalSpy failed(&update, &TaroSoftwareUpdate::checkFailed);
    check(&update, table);
    if (reason.isEmpty()) {
        QCOMPARE(failed.count(), 0);
        QCOMPARE(update.version(), QStringLiteral("3.7"));
    } else {
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), reason);
        QVERIFY(!update.hasUpdateInfo());
    }
    // Counted at the server, so a redirect that was followed although it should be refused would
    // show here even if the reason matched.
    QCOMPARE(m_server->hits().size(), requests);
}

void TestUpdate::startsCheckedInstaller_data()
{
    // Download path on the server; "a>b": the document names a, which redirects to b.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("archiveEntry"); // empty: the stub itself is served
    QTest::addColumn<bool>("announceLength");
    QTest::addColumn<QString>("checksum"); // "good", "none"
    QTest::addColumn<QString>("started"); // the file name that is started
    QTest::newRow("installer") << "/dl/setup.exe"
                               << "" << true << "none"
                               << "setup.exe";
    QTest::newRow("installer with checksum") << "/dl/setup.exe"
                                             << "" << true << "good"
                                             << "setup.exe";
    // Without an announced length the update can't work out a percentage, so this row expects no
    // progress reports at all.
    QTest::newRow("no content length") << "/dl/setup.exe"
                                       << "" << false << "none"
                                       << "setup.exe";
    // The started file is the one from inside the archive; the checksum is that of the archive,
    // since that is what is downloaded.
    QTest::newRow("zip") << "/dl/setup.zip"
                         << "inner-setup.exe" << true << "good"
                         << "inner-setup.exe";
    // What is served here is the script itself and no archive, so the row passes only if the
    // capital suffix isn't taken for a zip.
    QTest::newRow("capital ZIP is started itself") << "/dl/SETUP.ZIP"
                                                   << "" << true << "none"
                                                   << "SETUP.ZIP";
    // The path ends in a slash and so offers no file name; the file is then expected under the
    // name "update".
    QTest::newRow("no name") << "/dl/"
                             << "" << true << "none"
                             << "update";
    // The file is named after the address the document gave.
    QTest::newRow("redirected download") << "/dl/latest>/files/setup.exe"
                                         << "" << true << "good"
                                         << "latest";
}

void TestUpdate::startsCheckedInstaller()
{
    QFETCH(QString, path);
    QFETCH(QString, archiveEntry);
    QFETCH(bool, announceLength);
    QFETCH(QString, checksum);
    QFETCH(QString, started);

    // The script or the archive is complete on disk before it is hashed and served: the QFile of
    // the first branch closes at the end of its scope, and makeZip() waits for Python. The padding
    // follows a "#" on a line of its own, so the shell skips the 4 MiB as a comment.
    QString served = m_dir.filePath(QStringLiteral("served"));
    if (archiveEntry.isEmpty()) {
        QFile file(served);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Large enough for several chunks and progress reports.
        file.write(installerStub() + "# " + QByteArray(4 << 20, 'x') + "\n");
    } else {
        served = makeZip(archiveEntry);
        QVERIFY(!served.isEmpty());
    }
    QFile content(served);
    QVERIFY(content.open(QIODevice::ReadOnly));
    // The digest is written in capitals, while Qt's toHex() gives small letters, so the "good"
    // rows also require that the comparison ignores case.
    const QString sha = checksum == QLatin1String("good") ? QString::fromLatin1(
                            QCryptographicHash::hash(content.readAll(), QCryptographicHash::Sha256)
                                .toHex()
                                .toUpper())
                                                          : QString();

    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    // In pieces with pauses between them: progress is reported while the download runs, however
    // the client's network layer batches what it reads.
    QJsonObject download { { "file", served }, { "pace", QJsonArray { 262144, 0.05 } } };
    if (!announceLength)
        download.insert(QStringLiteral("length"), false);
    // For "/dl/latest>/files/setup.exe" the document names "/dl/latest" and the file is served at
    // "/files/setup.exe". A path without ">" yields the same text for both sections, so no
    // redirect is added below.
    const QString named = path.section(QLatin1Char('>'), 0, 0);
    const QString target = path.section(QLatin1Char('>'), -1);
    QJsonObject routes {
        { kCheckPath, body(QJsonDocument(document("3.7", m_server->url(named), sha)).toJson()) },
        { target, download }
    };
    if (named != target)
        routes.insert(
            named, QJsonObject { { "status", 302 }, { "location", m_server->url(target) } });
    check(&update, routes);
    QVERIFY(update.isUpdateAvailable());

    // These spies are created after the check, so what they count belongs to the update. The check
    // has to come first, because update() does nothing without the information it brings.
    QSignalSpy progress(&update, &TaroSoftwareUpdate::updateProgress);
    QSignalSpy installing(&update, &TaroSoftwareUpdate::aboutToInstall);
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    update.update();
    // Waits for either outcome, so that an aborted update fails on the next line instead of after
    // 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(installing.count() + aborted.count() > 0, 20000);
    QCOMPARE(aborted.count(), 0);
    QVERIFY(logger.messages("sw-update").contains("start updating server version 3.7"));
    // aboutToInstall comes before the script has done its work, so its result needs a wait of its
    // own.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argsPath()), 20000);
    QFile args(argsPath());
    QVERIFY(args.open(QIODevice::ReadOnly));
    // The one argument carries the name the update object was constructed with.
    QCOMPARE(args.readAll(), QByteArray("--update-from=ui\n"));
    const QFileInfo installer(QDir(update.downloadFolder()).filePath(started));
    QVERIFY2(installer.isFile(), qPrintable(installer.filePath()));
    QVERIFY(installer.permissions() & QFile::ExeOwner);
    // The download's own folder is the owner's alone.
    const QFile::Permissions folder = QFileInfo(update.downloadFolder()).permissions();
    QVERIFY(
        !(folder & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
    // Without a length no report may come, and for the large script at least one must. The zip row
    // asserts neither, since so small a file may arrive before there is anything to report.
    if (!announceLength)
        QCOMPARE(progress.count(), 0);
    else if (archiveEntry.isEmpty())
        QVERIFY(progress.count() > 0);
    // Holds for each report in every row: 100 percent is not announced through this signal, so a
    // listener must not wait for it to learn that the download is complete.
    for (const QList<QVariant> &report : progress)
        QVERIFY(report.first().toDouble() < 100.0);
}

// In each row the check succeeds and the update then fails. "fileKept" tells whether the download
// folder is still there afterwards.
void TestUpdate::refusesBadDownload_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("archiveEntry");
    QTest::addColumn<QString>("checksum"); // "bad", "none"
    QTest::addColumn<int>("truncate"); // -1: all of it
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("fileKept");
    QTest::newRow("checksum mismatch") << "/dl/setup.exe"
                                       << ""
                                       << "bad" << -1 << "download failed" << false;
    // The full length is announced but 5000 bytes are sent, which must count as a failure although
    // a usable script stands at the start of the file.
    QTest::newRow("truncated body") << "/dl/setup.exe"
                                    << ""
                                    << "none" << 5000 << "download failed" << false;
    // The download itself is fine and only the unpacking fails, which is why the folder stays in
    // this row alone.
    QTest::newRow("entry in sub-folder") << "/dl/setup.zip"
                                         << "sub/setup.exe"
                                         << "none" << -1 << "can't read zip file" << true;
    // Differs from the empty file below in what is announced: here a length above zero with
    // nothing sent, there a complete body of zero bytes. Both are refused.
    QTest::newRow("nothing of the announced body") << "/dl/setup.exe"
                                                   << ""
                                                   << "none" << 0 << "download failed" << false;
    QTest::newRow("empty body") << "/dl/empty.exe"
                                << ""
                                << "none" << -1 << "download failed" << false;
    // 203 agrees with Qt's code for content that isn't found.
    QTest::newRow("not found") << "/dl/missing.exe"
                               << ""
                               << "none" << -1 << "network error = 203" << false;
}

void TestUpdate::refusesBadDownload()
{
    QFETCH(QString, path);
    QFETCH(QString, archiveEntry);
    QFETCH(QString, checksum);
    QFETCH(int, truncate);
    QFETCH(QString, reason);
    QFETCH(bool, fileKept);

    QString served = m_dir.filePath(QStringLiteral("served"));
    if (archiveEntry.isEmpty()) {
        QFile file(served);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The row is steered by its path: "empty" leaves the served file at zero bytes, and
        // "missing" further down leaves out the route, so that the server has nothing to serve
        // there.
        if (!path.contains(QLatin1String("empty")))
            file.write(installerStub() + "# " + QByteArray(100000, 'x') + "\n");
    } else {
        served = makeZip(archiveEntry);
        QVERIFY(!served.isEmpty());
    }
    // Taken before the update starts, as the reference for finding leftovers at the end.
    const QStringList before = tempEntries();
    const QString sha
        = checksum == QLatin1String("bad") ? QString(64, QLatin1Char('0')) : QString();
    QJsonObject download { { "file", served } };
    if (truncate >= 0)
        download.insert(QStringLiteral("truncate"), truncate);
    QJsonObject routes { { kCheckPath,
        body(QJsonDocument(document("3.7", m_server->url(path), sha)).toJson()) } };
    if (!path.contains(QLatin1String("missing")))
        routes.insert(path, download);

    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    check(&update, routes);
    QVERIFY(update.isUpdateAvailable());
    QSignalSpy installing(&update, &TaroSoftwareUpdate::aboutToInstall);
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    update.update();
    QTRY_VERIFY_WITH_TIMEOUT(aborted.count() > 0, 20000);
    QCOMPARE(aborted.first().first().toString(), reason);
    QVERIFY(logger.messages("sw-update")
                .contains(QStringLiteral("last update cancelled (%1)").arg(reason)));
    // Keeps the event loop running a little longer, so that an installer wrongly started after the
    // abort has time to show itself before its absence is checked.
    QTest::qWait(300);
    QCOMPARE(installing.count(), 0);
    QVERIFY(!QFile::exists(argsPath()));
    // A failed update drops the offer from the object and from the settings, so another check is
    // needed before the next attempt.
    QVERIFY(!update.hasUpdateInfo());
    QVERIFY(!TaroSettings().contains("update/version"));
    // The folder name is empty if none was ever made. QDir would take an empty name for the
    // current folder, which exists, and the comparison would then say nothing about the download.
    if (!update.downloadFolder().isEmpty())
        QCOMPARE(QDir(update.downloadFolder()).exists(), fileKept);
    // Nothing of a failed download is left behind.
    if (!fileKept)
        QCOMPARE(tempEntries(), before);
}

void TestUpdate::cancelsDownloadOfUnknownSize()
{
    QFile file(m_dir.filePath(QStringLiteral("served")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(installerStub());
    file.close();
    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    // "stall" keeps the connection open once the file has been sent, and no length is announced.
    // The client therefore can't tell that it has everything, and the download is still running
    // when it is cancelled.
    check(&update,
        { { kCheckPath,
              body(QJsonDocument(document("3.7", m_server->url("/dl/setup.exe"))).toJson()) },
            { "/dl/setup.exe",
                QJsonObject {
                    { "file", file.fileName() }, { "length", false }, { "stall", true } } } });
    QSignalSpy started(&update, &TaroSoftwareUpdate::downloadStarted);
    QSignalSpy progress(&update, &TaroSoftwareUpdate::updateProgress);
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    update.update();
    QTRY_VERIFY_WITH_TIMEOUT(update.isDownloading(), 20000);
    QCOMPARE(started.count(), 1);
    // -1 stands for an unknown size, as in Qt's own progress signal.
    QCOMPARE(started.first().first().toLongLong(), qint64(-1));
    const QString partial = QDir(update.downloadFolder()).filePath(kInstallerName);
    // Waits until data is on disk, so that the abort really has a partial file to remove.
    QTRY_VERIFY(QFileInfo(partial).size() > 0);
    update.abort(QString::fromLatin1(kCancelReason));
    // Checked without a wait: abort() emits its signal and removes the file and its folder before
    // it returns.
    QCOMPARE(aborted.count(), 1);
    QCOMPARE(aborted.first().first().toString(), QString::fromLatin1(kCancelReason));
    QVERIFY(!update.isDownloading());
    QVERIFY(!QFile::exists(partial));
    QVERIFY(!QDir(update.downloadFolder()).exists());
    QCOMPARE(progress.count(), 0);
    // The cancellation must be the last record and no more than a warning.
    QCOMPARE(logger.records().last().level, int(TaroLogWarning));
    QCOMPARE(logger.records().last().message,
        QStringLiteral("last update cancelled (cancelled by user)"));
    QTest::qWait(300);
    QVERIFY(!QFile::exists(argsPath()));
}

// Without a preceding check both forms of update() return without a trace: no signal, no log
// record, no request. Naming a version and an address in the call doesn't make up for the missing
// check.
void TestUpdate::updateBeforeCheckDoesNothing()
{
    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    update.update();
    update.update(QStringLiteral("3.7"), m_server->url("/dl/setup.exe"));
    QTest::qWait(200);
    QVERIFY(!update.isDownloading());
    QCOMPARE(aborted.count(), 0);
    QVERIFY(logger.records().isEmpty());
    QVERIFY(m_server->hits().isEmpty());
}

void TestUpdate::refusesPlainCheckAddress()
{
    qputenv(TaroSoftwareUpdate::kUrlVariable,
        QStringLiteral("http://127.0.0.1:%1/version").arg(m_server->port()).toUtf8());
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    QSignalSpy failed(&update, &TaroSoftwareUpdate::checkFailed);
    update.checkForUpdate();
    // Can be restored at once, because the check has already failed within checkForUpdate(): the
    // count below is read without a wait. Doing it before the comparisons matters, since a failing
    // one leaves the function and init() doesn't reset the address.
    qputenv(TaroSoftwareUpdate::kUrlVariable, m_server->url(kCheckPath).toUtf8());
    QCOMPARE(failed.count(), 1);
    // 301 agrees with Qt's code for an unknown protocol, used here for an address that isn't
    // https.
    QCOMPARE(failed.first().first().toString(), QStringLiteral("network error = 301"));
    QTest::qWait(200);
    QVERIFY(m_server->hits().isEmpty());
}

void TestUpdate::reportsUnwritableDownload()
{
    QFile file(m_dir.filePath(QStringLiteral("served")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(installerStub());
    file.close();
    TaroRecordingLogger logger;
    TaroSoftwareUpdate update(QStringLiteral("ui"));
    check(&update,
        { { kCheckPath,
              body(QJsonDocument(document("3.7", m_server->url("/dl/setup.exe"))).toJson()) },
            { "/dl/setup.exe", QJsonObject { { "file", file.fileName() } } } });
    QVERIFY(update.isUpdateAvailable());
    const QByteArray tmp = qgetenv("TMPDIR");
    // Changed only after the check, so that the download is what fails. A folder that doesn't
    // exist can't be written to even by a user who is exempt from permission checks.
    qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(QStringLiteral("no/such/folder"))));
    QSignalSpy aborted(&update, &TaroSoftwareUpdate::updateAborted);
    update.update();
    QTRY_VERIFY_WITH_TIMEOUT(aborted.count() > 0, 20000);
    // Put back before the reason is compared, because a failed comparison returns and later tests
    // would then download into the missing folder.
    qputenv("TMPDIR", tmp);
    QCOMPARE(aborted.first().first().toString(), QStringLiteral("can't write file"));
    QTest::qWait(300);
    QVERIFY(!QFile::exists(argsPath()));
}

void TestUpdate::endsCheckWithoutAnswer_data()
{
    QTest::addColumn<int>("kind");
    // What ends the check is the case itself: the short stand-in time-out for a server that
    // never answers, the close for one that closes (the usual time-out, so a loaded machine
    // sees the close before the time-out runs out).
    QTest::addColumn<int>("checkTimeout");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("shown");
    QTest::newRow("accepts, never answers")
        << int(SilentServer::NeverAnswers) << kTestCheckTimeoutMsec << "timed out"
        << "Update check failed (timed out)";
    // The reason is given as a prefix, as the exact code for a closed connection is left open. The
    // page shows it without the number.
    QTest::newRow("closes at once")
        << int(SilentServer::Closes) << int(TaroSoftwareUpdate::kCheckTimeoutMsec)
        << "network error = "
        << "Update check failed (network error)";
}

void TestUpdate::endsCheckWithoutAnswer()
{
    QFETCH(int, kind);
    QFETCH(int, checkTimeout);
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    SilentServer server { SilentServer::Kind(kind) };
    QVERIFY(server.isListening());
    // Set before the click that starts the check, and put back once the check has failed.
    qputenv(TaroSoftwareUpdate::kUrlVariable, server.url(kCheckPath).toUtf8());
    TaroRecordingLogger logger;
    TaroAboutPage page;
    page.show();
    TaroSoftwareUpdate *update = page.softwareUpdate();
    // The time-outs have to be in place before the click below starts the check.
    update->setTimeouts(checkTimeout, kTestStallTimeoutMsec);
    QSignalSpy failed(update, &TaroSoftwareUpdate::checkFailed);
    QSignalSpy aborted(update, &TaroSoftwareUpdate::updateAborted);
    const TaroAboutForm *form = page.form();
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    // Read without a wait: mouseClick() delivers the click directly, so the page has already
    // reacted, and the result of the check can't arrive before the event loop runs again.
    QCOMPARE(form->label->text(), QStringLiteral("Checking..."));
    QVERIFY(!form->btn_update->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 20000);
    qputenv(TaroSoftwareUpdate::kUrlVariable, m_server->url(kCheckPath).toUtf8());
    // The server's side of the connection may be taken in just after the check ended.
    QTRY_VERIFY_WITH_TIMEOUT(server.accepted >= 1, 20000);
    QVERIFY2(failed.first().first().toString().startsWith(reason),
        qPrintable(failed.first().first().toString()));
    // A failed check must be kept apart from a cancelled update, in the signals here and in the
    // log lines below.
    QCOMPARE(aborted.count(), 0);
    // The page says the check failed, and the button checks again.
    QCOMPARE(form->label->text(), shown);
    QCOMPARE(form->btn_update->text(), QStringLiteral("Check"));
    QVERIFY(form->btn_update->isEnabled());
    const QStringList logged = logger.messages("sw-update");
    QVERIFY(logged.contains(
        QStringLiteral("update check failed (%1)").arg(failed.first().first().toString())));
    for (const QString &line : logged)
        QVERIFY2(!line.contains(QLatin1String("cancelled")), qPrintable(line));

    // Checked again against a server that answers: it works (under the usual time-out: the
    // short one is for a server that never answers, and a loaded machine can outlast it).
    QVERIFY(m_server->setRoutes({ { kCheckPath,
        body(QJsonDocument(document("3.7", m_server->url("/setup.exe"))).toJson()) } }));
    update->setTimeouts(TaroSoftwareUpdate::kCheckTimeoutMsec, kTestStallTimeoutMsec);
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    // The button's new text is the sign of success: it offers the update that the second check
    // found.
    QTRY_COMPARE_WITH_TIMEOUT(form->btn_update->text(), QStringLiteral("Update"), 20000);
}

void TestUpdate::endsStalledDownload_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("accepts, never answers") << "silent";
    QTest::newRow("sends a part, then nothing") << "stalls";
}

// Both rows end by the stall time-out, once before a first byte and once after half the file. The
// check always goes to the fake server; what differs is the server that the document names for the
// download.
void TestUpdate::endsStalledDownload()
{
    QFETCH(QString, server);
    const bool partly = server == QLatin1String("stalls");
    SilentServer silent { SilentServer::NeverAnswers };
    QVERIFY(silent.isListening());
    const QByteArray content = installerStub() + "# " + QByteArray(200000, 'x') + "\n";
    // Less than the content's length, so the server stops while the client still expects more.
    const int part = 100000;
    QFile file(m_dir.filePath(QStringLiteral("served")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    const QString url = partly ? m_server->url("/dl/setup.exe") : silent.url("/dl/setup.exe");
    QVERIFY(
        m_server->setRoutes({ { kCheckPath, body(QJsonDocument(document("3.7", url)).toJson()) },
            { "/dl/setup.exe",
                QJsonObject {
                    { "file", file.fileName() }, { "truncate", part }, { "stall", true } } } }));
    // Taken after the served file is written and before the page exists, so a difference at the
    // end can only come from what follows.
    const QStringList before = tempEntries();

    TaroRecordingLogger logger;
    TaroAboutPage page;
    page.show();
    TaroSoftwareUpdate *update = page.softwareUpdate();
    // A check that answers is not ended by a time-out meant for one that does not.
    update->setTimeouts(TaroSoftwareUpdate::kCheckTimeoutMsec, kTestStallTimeoutMsec);
    const TaroAboutForm *form = page.form();
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form->btn_update->text(), QStringLiteral("Update"), 20000);
    // Created after the check has finished and before the second click, so the download is watched
    // from its very start.
    QSignalSpy progress(update, &TaroSoftwareUpdate::updateProgress);
    QSignalSpy aborted(update, &TaroSoftwareUpdate::updateAborted);
    QSignalSpy installing(update, &TaroSoftwareUpdate::aboutToInstall);
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(aborted.count(), 1, 20000);
    QCOMPARE(aborted.first().first().toString(), QStringLiteral("download failed"));
    QCOMPARE(installing.count(), 0);
    if (partly) {
        // What came was reported, whatever Qt's own progress signal did: the last report is
        // the part of the announced size that had arrived.
        QVERIFY(progress.count() > 0);
        // The content is 200003 bytes plus the stub, so 100000 bytes received give slightly less
        // than 50 percent. The last report has to match the bytes that arrived, not just lie near
        // them.
        QCOMPARE(progress.last().first().toDouble(), part * 100.0 / content.size());
    } else {
        // Shows that the download did reach the silent server and was not refused earlier for
        // another reason.
        QVERIFY(silent.accepted >= 1);
        QCOMPARE(progress.count(), 0);
    }
    QVERIFY(logger.messages("sw-update")
                .contains(QStringLiteral("download of %1 stalled : no data for %2 ms")
                              .arg(url)
                              .arg(kTestStallTimeoutMsec)));
    // The page says so, the button works again, and no file is left.
    QCOMPARE(form->label->text(), QStringLiteral("Last update cancelled (download failed)"));
    QCOMPARE(form->btn_update->text(), QStringLiteral("Check"));
    QVERIFY(form->btn_update->isEnabled());
    QVERIFY(form->progress->isHidden());
    QCOMPARE(tempEntries(), before);
    QVERIFY(!QFile::exists(argsPath()));
}

void TestUpdate::showsVersionAndHidesCredit()
{
    // Created before the page, because the version line is logged while the page is being
    // constructed.
    TaroRecordingLogger logger;
    TaroAboutPage page;
    const TaroAboutForm *form = page.form();
    QCOMPARE(page.objectName(), QStringLiteral("TaroAboutPage"));
    QCOMPARE(form->name->text(), QStringLiteral("Plume Server"));
    QCOMPARE(form->version->text(), QStringLiteral("v3.6.1"));
    QCOMPARE(form->label->text(), QStringLiteral("Press button to check for new version"));
    QCOMPARE(form->btn_update->text(), QStringLiteral("Check"));
    QVERIFY(form->btn_update->isEnabled());
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false for every
    // child here, since this page is never shown.
    QVERIFY(form->progress->isHidden());
    QVERIFY(form->legal_translator->isHidden());
    QVERIFY(!form->icon->pixmap()->isNull());
    QVERIFY(!form->label_2->pixmap()->isNull());
    // The picture has to fit into 64 by 32 pixels, whatever the size of its source.
    QVERIFY(form->label_2->pixmap()->width() <= 64 && form->label_2->pixmap()->height() <= 32);
    QCOMPARE(logger.messages("app"), QStringList("server version v3.6.1"));
}

void TestUpdate::showsTranslatorCreditWhenTranslated()
{
    CreditTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    TaroAboutPage page;
    // The translator is needed only while the page is constructed. It is removed before the
    // checks, so that a failing one doesn't leave it installed.
    QCoreApplication::removeTranslator(&translator);
    QVERIFY(!page.form()->legal_translator->isHidden());
    QCOMPARE(page.form()->legal_translator->text(), QStringLiteral("Translated by a tester"));
}

void TestUpdate::shortensNamedReason()
{
    TaroAboutPage page;
    page.show();
    // abort() is called with no download running and still reaches the page. A number is cut off
    // for display, "network error = 99" becoming "network error", while a reason without one is
    // shown unchanged.
    page.softwareUpdate()->abort(QStringLiteral("network error = 99"));
    QCOMPARE(page.form()->label->text(), QStringLiteral("Last update cancelled (network error)"));
    page.softwareUpdate()->abort(QStringLiteral("can't write file"));
    QCOMPARE(
        page.form()->label->text(), QStringLiteral("Last update cancelled (can't write file)"));
    QCOMPARE(page.form()->btn_update->text(), QStringLiteral("Check"));
    QVERIFY(page.form()->btn_update->isEnabled());
    QVERIFY(page.form()->progress->isHidden());
}

// Follows one button through its three roles: Check, then Update once a version is found, then
// Cancel while data arrives, and back to Check. The stalled route without a length keeps the
// download going until the test cancels it.
void TestUpdate::drivesUpdateFromButton()
{
    QFile file(m_dir.filePath(QStringLiteral("served")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(installerStub());
    file.close();
    QVERIFY(m_server->setRoutes(
        { { kCheckPath,
              body(QJsonDocument(document("3.7", m_server->url("/dl/setup.exe"))).toJson()) },
            { "/dl/setup.exe",
                QJsonObject {
                    { "file", file.fileName() }, { "length", false }, { "stall", true } } } }));
    TaroRecordingLogger logger;
    TaroAboutPage page;
    page.show();
    const TaroAboutForm *form = page.form();
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QCOMPARE(form->label->text(), QStringLiteral("Checking..."));
    QVERIFY(!form->btn_update->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(form->btn_update->text(), QStringLiteral("Update"), 20000);
    // Formatted with the system locale as the page does it, so the comparison doesn't depend on
    // the machine's date format.
    const QString time
        = QLocale::system().toString(page.softwareUpdate()->updateTime(), QLocale::ShortFormat);
    QCOMPARE(
        form->label->text(), QStringLiteral("Version 3.7 is available (updated: %1)").arg(time));
    QVERIFY(form->btn_update->isEnabled());

    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QCOMPARE(form->label->text(), QStringLiteral("Updating..."));
    // Between the click and the first data the button is disabled; the download can be cancelled
    // once it has begun to arrive.
    QVERIFY(!form->btn_update->isEnabled());
    QVERIFY(logger.messages("app").contains("start updating server version 3.7"));
    // No size: the first data still makes it stoppable, with a busy bar.
    QTRY_COMPARE_WITH_TIMEOUT(form->label->text(), QStringLiteral("Downloading"), 20000);
    QCOMPARE(form->btn_update->text(), QStringLiteral("Cancel"));
    QVERIFY(form->btn_update->isEnabled());
    QVERIFY(!form->progress->isHidden());
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    QCOMPARE(form->progress->maximum(), 0);

    // Remembered before the cancelling click, so that the check for its removal doesn't depend on
    // what the update object reports afterwards.
    const QString folder = page.softwareUpdate()->downloadFolder();
    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    // As with a direct call to abort(), the page and the disk are up to date as soon as the click
    // returns.
    QCOMPARE(form->label->text(), QStringLiteral("Last update cancelled (cancelled by user)"));
    QCOMPARE(form->btn_update->text(), QStringLiteral("Check"));
    QVERIFY(form->progress->isHidden());
    QVERIFY(!QDir(folder).exists());
}

// The tests create widgets, so the application object has to be a QApplication and not just a
// QCoreApplication.
TARO_TEST_MAIN_IMPL(QApplication, TestUpdate)
#include "tst_update.moc"

#include "daemon/tarodaemon.h"

#include "av/taroavchildvetter.h"
#include "av/taroavengine.h"
#include "core/taroconfig.h"
#include "core/tarolocalpeer.h"
#include "core/tarologrecord.h"
#include "core/taroreleaser.h"
#include "core/tarosettings.h"
#include "daemon/tarodaemonlogger.h"
#include "daemon/tarofileregistryadaptor.h"
#include "daemon/tarometaverdictstore.h"
#include "daemon/taroserverlogadaptor.h"
#include "daemon/tarostallhandler.h"
#include "daemon/tarostreamserveradaptor.h"
#include "daemon/tarouserregistryadaptor.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/tarostreamserver.h"
#include "netconfig/taronetconfig.h"
#include "platform/taroaccounts.h"
#include "platform/taroexitdeadline.h"
#include "platform/taroservicemanager.h"
#include "platform/tarosignalwatcher.h"
#include "proc/taroprocaudio.h"
#include "proc/taroprocauth.h"
#include "proc/taroprochello.h"
#include "proc/taroprocimage.h"
#include "proc/taroprocinfo.h"
#include "proc/taroproclist.h"
#include "proc/taroprocplay.h"
#include "proc/taroprocsearch.h"
#include "proc/taroprocvideo.h"

#include <QDBusError>
#include <QDBusServer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const QByteArray kTag("daemon");
const char kVersionMessage[] = "server daemon version %1";
// Says what to do as well: the console user and the manager's Server page both show it.
const char kListenFailedMessage[] = "can't listen on port %1 : %2 ; stop the server that holds "
                                    "it, or choose another port on the Settings page "
                                    "(server/port in settings.ini)";
const char kAlreadyRunningMessage[] = "%s is already running for the data folder %s\n";
// The console run's exit code when the server can't listen (its port taken, say).
const int kExitNotListening = 2;
const char kControlServerFailedMessage[] = "can't open the control interfaces : %1";
const char kAddressNotStoredMessage[] = "can't store the control address in %1 : %2";
#ifdef PLUME_TEST_HOOKS
const char kStopGraceVariable[] = "PLUME_TEST_STOP_GRACE";
// Megabytes the daemon holds resident from its start: a daemon as large as one with many
// sessions playing, for tests of what its size must not change.
const char kBallastVariable[] = "PLUME_TEST_BALLAST_MB";
// Seconds after which an idle client session lapses, for tests of many sessions lapsing; the
// sweep then looks every kTestSweepInterval ms.
const char kSessionLapseVariable[] = "PLUME_TEST_SESSION_LAPSE";
const int kTestSweepInterval = 1000;
#endif
const char kThreadsLeftMessage[] = "ended the process %1 ms after the stop began, with %2 "
                                   "threads that did not leave";
// The priority prefix systemd reads from a line on a service's standard error: a warning.
const QByteArray kJournalWarning("<4>");

const char kPlatformVariable[] = "QT_QPA_PLATFORM";
const char kHeadlessPlatform[] = "minimal:enable_fonts";

const char kPortKey[] = "server/port";
const char kAwakePolicyKey[] = "server/awake.policy";
const char kPinKey[] = "server/pin";
const char kUuidKey[] = "server/uuid";
const char kDBusKey[] = "server/dbus";
const int kDefaultPort = 8888;
const int kDefaultAwakePolicy = 0;
const int kMaxConnections = 100;
// While the daemon ends: how often it looks whether the server's threads have left.
const int kThreadLook = 20;

// The control socket lies in a folder of the data folder that only the daemon's account and
// the data folder's group can enter.
const char kControlFolder[] = "/run";
const char kControlSocket[] = "/control";
const uint kControlFolderMode = 02770;

const char kUsersPath[] = "/users";
const char kFilesPath[] = "/files";
const char kServerPath[] = "/server";
const char kLogPath[] = "/log";

// A D-Bus address value: bytes outside the plain set are written as %XX.
QString escapeAddressValue(const QString &value)
{
    QString out;
    for (const char c : value.toUtf8()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\'
            || c == '*';
        if (plain)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// The port the settings ask for.
int configuredPort()
{
    return TaroSettings().value(QLatin1String(kPortKey), kDefaultPort).toInt();
}

} // namespace

TaroDaemon::TaroDaemon(int argc, char **argv, TaroCoreLogger *earlyLog)
    : QtServiceBase(argc, argv, TaroConfig::option("daemon.name"))
    , m_earlyLog(earlyLog)
{
    setStartupType(QtServiceBase::AutoStartup);
    setServiceDescription(TaroConfig::option("daemon.desc"));
    setServiceOptions({ QStringLiteral("non-interative"), QStringLiteral("failure-reset=7200"),
        QStringLiteral("failure-restart=60") });
#ifdef PLUME_TEST_HOOKS
    // Tests of what a stop does on a machine too busy to do it within the real grace.
    bool graceSet = false;
    const int grace = qEnvironmentVariableIntValue(kStopGraceVariable, &graceSet);
    if (graceSet && grace > 0)
        m_stopGrace = grace;
#endif
}

TaroDaemon::~TaroDaemon()
{
    stopServer();
    // It stayed armed through the application's end, and the process still ends by it: what
    // remains (the log taken out of use, exit handlers) may wait for a thread that never
    // leaves.
    TaroExitDeadline::leaveToExit(std::move(m_exitDeadline));
}

void TaroDaemon::useHeadlessPlatform()
{
    if (qEnvironmentVariableIsEmpty(kPlatformVariable))
        qputenv(kPlatformVariable, kHeadlessPlatform);
}

bool TaroDaemon::admitsControlPeer(uint uid, uint group)
{
    return uid == 0 || uid == effectiveUserId() || isAccountInGroup(uid, group);
}

TaroStreamServer *TaroDaemon::server() const
{
    return m_server;
}

TaroUserRegistry *TaroDaemon::userRegistry() const
{
    return m_users;
}

TaroFileRegistry *TaroDaemon::fileRegistry() const
{
    return m_files;
}

TaroDaemonLogger *TaroDaemon::log() const
{
    return m_log;
}

bool TaroDaemon::isStarted() const
{
    return m_started;
}

bool TaroDaemon::isListening() const
{
    // A stop asked for counts at once: the loop thread may not have closed the listener yet.
    return m_server && m_started && !m_listenPending && m_server->isListening();
}

void TaroDaemon::startServer()
{
    if (m_started)
        return;
    m_started = true;
    if (!setup()) {
        m_started = false;
        // No one could reach or stop a daemon whose control link is not published, and the
        // manager would launch another one after each of its checks: the run ends saying so.
        if (!isConsoleRun())
            logMessage(m_setupFailure, QtServiceBase::Error);
        QCoreApplication::exit(kExitNoControlLink);
        return;
    }
    m_port = configuredPort();
    m_listenPending = true;
    m_server->setAwakePolicy(
        TaroSettings().value(QLatin1String(kAwakePolicyKey), kDefaultAwakePolicy).toInt());
    m_server->start(m_port, QHostAddress::Any);
}

void TaroDaemon::stopServer()
{
    if (!m_started)
        return;
    m_started = false;
    m_server->stop();
}

void TaroDaemon::updateConfig()
{
    if (!m_server || !m_server->isListening())
        return;
    bool usePin;
    bool useMapping;
    {
        TaroSettings settings;
        usePin = settings.value(QLatin1String(kPinRegistrationKey), true).toBool();
        useMapping = settings.value(QLatin1String(kPortMappingKey), true).toBool();
    }
    m_server->registerAutoDiscovery();
    if (useMapping) {
        m_server->requestPortMapping();
        // The registration waits for the mapping's external port.
        if (usePin)
            m_server->registerPinLater();
    } else if (usePin) {
        m_server->registerPin();
    }
    if (usePin)
        connect(m_server, &TaroStreamServer::serverPinUpdated, this, &TaroDaemon::saveServerPIN,
            Qt::UniqueConnection);
}

void TaroDaemon::handleConnection(const QDBusConnection &conn)
{
    // Peers prove their account (no anonymous peers); only the daemon's own account, root and
    // the data folder's group may use the interfaces.
    const uint group = fileGroupOrOwn(dataFolder());
    setPeerAdmission(conn, [group](uint uid) { return admitsControlPeer(uid, group); });
    QDBusConnection connection(conn);
    const auto exported = QDBusConnection::ExportAdaptors;
    connection.registerObject(QLatin1String(kUsersPath), m_users, exported);
    connection.registerObject(QLatin1String(kFilesPath), m_files, exported);
    connection.registerObject(QLatin1String(kServerPath), m_server, exported);
    connection.registerObject(QLatin1String(kLogPath), m_log, exported);
}

void TaroDaemon::saveServerPIN()
{
    // A failed registration leaves the last known PIN in place.
    const QString pin = m_server->serverPin();
    if (!pin.isEmpty())
        TaroSettings().setValue(QLatin1String(kPinKey), pin);
}

void TaroDaemon::onServerStarted(QString err)
{
    m_listenPending = false;
    if (!err.isEmpty()) {
        m_started = false;
        // Serving nothing while seeming to run helps no one watching a console.
        taroLog(kTag, TaroLogError, QString::fromLatin1(kListenFailedMessage).arg(m_port).arg(err));
        if (isConsoleRun())
            QCoreApplication::exit(kExitNotListening);
        return;
    }
    // A stop that came while listening began found nothing to stop yet.
    if (!m_started) {
        m_server->stop();
        return;
    }
    // Clients see the last known PIN until the registration answers.
    const QString pin = TaroSettings().value(QLatin1String(kPinKey)).toString();
    if (!pin.isEmpty())
        m_server->setServerPin(pin);
    updateConfig();
}

void TaroDaemon::start()
{
    startServer();
}

void TaroDaemon::stop()
{
    // The service manager's stop and SIGTERM end the run.
    beginEnd();
    stopServer();
}

void TaroDaemon::pause()
{
    if (m_started)
        m_server->suspend();
}

void TaroDaemon::resume()
{
    if (m_started)
        m_server->resume();
}

void TaroDaemon::createApplication(int &argc, char **argv)
{
    useHeadlessPlatform();
    m_application = new QGuiApplication(argc, argv);
    m_peer = new TaroLocalPeer(this);
    if (isConsoleRun() && m_earlyLog)
        m_earlyLog->setEcho(stderr);
}

int TaroDaemon::executeApplication()
{
    if (m_peer && m_peer->isClient()) {
        if (isConsoleRun())
            std::fprintf(stderr, kAlreadyRunningMessage, qPrintable(serviceName()),
                qPrintable(QDir::toNativeSeparators(dataFolder())));
        return 0;
    }
    if (m_peer) {
        m_peerLockPath = m_peer->lockFilePath();
        m_peerSocketPath = m_peer->socketName();
    }
    if (isConsoleRun())
        greetConsole();
    // Under the service manager the service shell turns SIGTERM into the stop control;
    // elsewhere SIGTERM and SIGINT end the run the same way.
    std::unique_ptr<TaroSignalWatcher> watcher;
    // Armed by the signal itself: the main thread may be held when it comes.
    m_terminationDeadline.reset(
        new TaroTerminationDeadline([this] { return stopDeadline(); }, 0, lastWords()));
    if (!TaroServiceManager::startedByServiceManager()) {
        watcher.reset(new TaroSignalWatcher(TaroSignalWatcher::Console));
        connect(watcher.get(), &TaroSignalWatcher::terminationRequested, this, [this] {
            stop();
            QCoreApplication::quit();
        });
    }
    const int code = m_application->exec();
    tearDown(code);
    m_terminationDeadline.reset();
    return code;
}

void TaroDaemon::beginEnd()
{
    if (m_exitDeadline)
        return;
    // Counted from the signal itself when one asked: the main thread may come to it late.
    m_endBegan = TaroSignalWatcher::terminationArrival();
    if (m_endBegan.isForever())
        m_endBegan = QDeadlineTimer(0);
    // Armed already when a signal began the end.
    if (m_terminationDeadline)
        m_exitDeadline = m_terminationDeadline->take();
    if (!m_exitDeadline) {
        QDeadlineTimer deadline = m_endBegan;
        deadline += stopDeadline();
        m_exitDeadline.reset(new TaroExitDeadline(deadline, 0, lastWords()));
    }
    // The deadline keeps its margin past the grace.
    const qint64 toDeadline
        = (m_exitDeadline->deadline().deadlineNSecs() - m_endBegan.deadlineNSecs()) / 1000000;
    m_grace = int(qMax<qint64>(0, toDeadline - (kStopDeadline - kStopGrace)));
}

int TaroDaemon::stopDeadline() const
{
    const qint64 resident = TaroExitDeadline::residentBytes();
    const qint64 teardown = resident > 0 ? resident * kTeardownPerGiB / (qint64(1) << 30) : 0;
    const int sooner = int(qBound<qint64>(0, teardown, qMax(0, m_stopGrace - kMinStopGrace)));
    // A longer grace in a test build keeps the deadline's margin past it.
    return m_stopGrace - sooner + (kStopDeadline - kStopGrace);
}

void TaroDaemon::tearDown(int exitCode)
{
    beginEnd();
    m_exitDeadline->setExitCode(exitCode);
    // Threads inside FFmpeg end their opens and reads now, so the server's threads can end.
    stopMediaInput();
    // The D-Bus server needs the application's D-Bus thread to close its socket.
    delete findChild<QDBusServer *>(QString(), Qt::FindDirectChildrenOnly);
    // A peer accepted while the loop was ending left its connection's hand-over queued here
    // (QtDBus enables each new peer from the server's thread); run it so the connection is let
    // go now, while what it exports still lives, instead of staying held at exit.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopServer();
    if (!withdrawAndWaitForThreads())
        m_exitDeadline->endProcess();
    // The server's loop, pool and network-configuration threads end with it; the file
    // registries' walkers with theirs. The logger stays for what is logged on the way.
    delete m_server;
    m_server = nullptr;
    m_listenPending = false;
    // The vetter keeps its verdicts in memory only once the database is gone.
    if (m_vetter)
        m_vetter->setStore(nullptr);
    delete findChild<TaroMetaRegistry *>(QString(), Qt::FindDirectChildrenOnly);
    delete m_files;
    m_files = nullptr;
    delete m_users;
    m_users = nullptr;
    // Idle: the wait above saw it so.
    m_releaser.reset();
}

bool TaroDaemon::withdrawAndWaitForThreads()
{
    if (!m_server)
        return true;
    QEventLoop wait;
    // The router's mapping and the announcement go before anything waits for a thread: the
    // server withdraws them itself only once its threads have left, which may be never, and
    // the process ends without waiting for the network configuration's thread.
    bool settling = false;
    // The sessions the stop let go end on the releaser's threads, and they wait for their
    // media's threads.
    const auto released = [&] { return !m_releaser || m_releaser->pending() == 0; };
    // Stopped, not only closed: the loop closes its port before the main thread hears of it and
    // hands the sessions to the releaser.
    const auto done = [&] { return !settling && m_server->isStopped() && released(); };
    if (auto *config
        = m_server->findChild<TaroNetConfig *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (m_server->isPortMappingOn())
            m_server->removePortMapping();
        if (m_server->isAutoDiscoveryOn())
            m_server->unregisterAutoDiscovery();
        settling = true;
        connect(config, &TaroNetConfig::settled, &wait, [&] {
            settling = false;
            if (done())
                wait.quit();
        });
        config->settle();
    }
    // The loop's threads leave in their own time; a look now and then sees it.
    QTimer look;
    connect(&look, &QTimer::timeout, &wait, [&] {
        if (done())
            wait.quit();
    });
    look.start(kThreadLook);
    QDeadlineTimer grace = m_endBegan;
    grace += m_grace;
    QTimer::singleShot(int(grace.remainingTime()), &wait, &QEventLoop::quit);
    if (!done() && !grace.hasExpired())
        wait.exec();
    return m_server->isStopped() && released();
}

TaroExitDeadline::LastWords TaroDaemon::lastWords() const
{
    TaroExitDeadline::LastWords words;
    // Standard error is the console's, or the journal's under systemd.
    words.fd = TaroExitDeadline::kStandardError;
    const QByteArray said = QByteArray(kThreadsLeftMessage) + '\n';
    // In a console as the log's warnings go there; under systemd as the system log had it.
    words.text = isConsoleRun()
        ? TaroLogRecord::levelLetter(TaroLogWarning) + ' ' + kTag + ": " + said
        : kJournalWarning + serviceName().toLocal8Bit() + ": " + said;
    words.since = m_endBegan;
    // What the owners of the instance lock and of the control link would have removed on the
    // way out.
    for (const QString &path : { m_peerLockPath, m_peerSocketPath,
             dataFolder() + QLatin1String(kControlFolder) + QLatin1String(kControlSocket) }) {
        if (!path.isEmpty())
            words.removals << QFile::encodeName(path);
    }
    return words;
}

bool TaroDaemon::setup()
{
    if (m_server)
        return m_setupFailure.isEmpty();

    initMediaEngine();
    // Lapsed sessions and media the main thread lets go end on threads of the releaser's own.
    m_releaser.reset(new TaroReleaser);
    TaroReleaser::install(m_releaser.get());
#ifdef PLUME_TEST_HOOKS
    // Written through, so that it is resident; at most what one QByteArray holds.
    static const QByteArray ballast(
        qBound(0, qEnvironmentVariableIntValue(kBallastVariable), 2000) * 1024 * 1024, '\1');
#endif
    // A local media file is opened here only after a run of this program in its vetting mode
    // opened it under the system's limits: what a header makes FFmpeg take can't be bounded
    // from inside.
    m_vetter = std::make_shared<TaroAvChildVetter>(
        QCoreApplication::applicationFilePath(), QStringList { QLatin1String(kVetSwitch) });
    m_vetter->setForkServer(true);
    TaroAvVetter::install(m_vetter);

    m_log = new TaroDaemonLogger(this);
    if (isConsoleRun())
        m_log->setEcho(stderr);
    if (m_earlyLog) {
        m_log->adoptLines(m_earlyLog);
        m_earlyLog->clear();
        m_earlyLog = nullptr;
    }

    m_server = new TaroStreamServer(kDefaultPort, kMaxConnections, this);
    m_server->setServerVersion(TaroConfig::appVersionText(false));
    m_server->setServerUuid(serverUuid());
    m_server->setNetConfigFactory(TaroNetConfig::factory());
#ifdef PLUME_TEST_HOOKS
    const int lapse = qEnvironmentVariableIntValue(kSessionLapseVariable);
    if (lapse > 0)
        m_server->setSessionTimeout(lapse, kTestSweepInterval);
#endif
    connect(m_server, &TaroNetServer::serverStarted, this, &TaroDaemon::onServerStarted);

    m_users = new TaroUserRegistry(this);
    m_users->load();
    m_files = new TaroFileRegistry(m_users, this);
    m_files->load();

    registerProcHandlers();

    {
        TaroSettings settings;
        const auto writeDefault = [&settings](const char *key, const QVariant &value) {
            if (!settings.contains(QLatin1String(key)))
                settings.setValue(QLatin1String(key), value);
        };
        writeDefault(kPortKey, kDefaultPort);
        writeDefault(kAwakePolicyKey, kDefaultAwakePolicy);
        writeDefault(kPortMappingKey, true);
        writeDefault(kPinRegistrationKey, true);
    }

    if (!openControlServer())
        return false;

    taroLog(kTag, TaroLogInfo,
        QString::fromLatin1(kVersionMessage)
            .arg(QLatin1Char('v') + TaroConfig::appVersionText(true)));
    return true;
}

void TaroDaemon::registerProcHandlers()
{
    auto *metadata = new TaroMetaRegistry(QString::fromLatin1(kDatabaseName), this);
    // Verdicts on media files are kept beside their information, so a restart vets none again.
    m_vetter->setStore(std::make_shared<TaroMetaVerdictStore>(metadata));
    // The cached information of a shared folder goes with it, and the verdicts on its files.
    TaroFileRegistry *files = m_files;
    connect(m_files, &TaroFileRegistry::bindingRemoved, metadata,
        [metadata, files](const QString &path) {
            metadata->removeDir(path);
            QStringList folders;
            for (const TaroFolderBinding &binding : files->bindings())
                folders << binding.realPath();
            metadata->removeVerdictsOutside(folders);
        });

    const auto pattern
        = [](const char *path) { return QRegularExpression(QString::fromLatin1(path)); };
    QSharedPointer<TaroProcHello> hello(new TaroProcHello(pattern("/proc/hello"), m_users));
    QSharedPointer<TaroProcAuth> auth(new TaroProcAuth(pattern("/proc/auth"), m_users));
    QSharedPointer<TaroProcList> list(new TaroProcList(pattern("/proc/list"), m_files, metadata));
    QSharedPointer<TaroProcSearch> search(
        new TaroProcSearch(pattern("/proc/search"), m_files, metadata));
    QSharedPointer<TaroProcInfo> info(new TaroProcInfo(pattern("/proc/info"), m_files, metadata));
    QSharedPointer<TaroProcVideo> video(
        new TaroProcVideo(pattern("/proc/video"), m_files, metadata));
    QSharedPointer<TaroProcAudio> audio(
        new TaroProcAudio(pattern("/proc/audio"), m_files, metadata));
    QSharedPointer<TaroProcImage> image(
        new TaroProcImage(pattern("/proc/image"), m_files, metadata));
    QSharedPointer<TaroProcPlay> play(new TaroProcPlay(pattern("/proc/play"), video, audio, image));

    m_server->registerHandler(hello);
    m_server->registerHandler(auth);
    m_server->registerHandler(list);
    m_server->registerHandler(search);
    m_server->registerHandler(info);
    m_server->registerHandler(video);
    m_server->registerHandler(audio);
    m_server->registerHandler(image);
    m_server->registerHandler(play);
#ifdef PLUME_TEST_HOOKS
    if (qEnvironmentVariableIsSet(TaroStallHandler::kSwitch))
        m_server->registerHandler(QSharedPointer<TaroStallHandler>::create());
#endif
}

bool TaroDaemon::openControlServer()
{
    const QString folder = dataFolder() + QLatin1String(kControlFolder);
    int error = 0;
    if (!QDir().mkpath(folder) || !setFileMode(folder, kControlFolderMode, &error))
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't prepare the control folder %1 : error = %2")
                .arg(folder)
                .arg(error));

    const QString address
        = QStringLiteral("unix:path=") + escapeAddressValue(folder + QLatin1String(kControlSocket));
    auto *dbus = new QDBusServer(address, this);
    if (!dbus->isConnected()) {
        m_setupFailure
            = QString::fromLatin1(kControlServerFailedMessage).arg(dbus->lastError().message());
        taroLog(kTag, TaroLogError, m_setupFailure);
        return false;
    }

    new TaroUserRegistryAdaptor(m_files);
    new TaroFileRegistryAdaptor(m_files);
    new TaroStreamServerAdaptor(this, m_server);
    new TaroServerLogAdaptor(m_log);
    connect(dbus, &QDBusServer::newConnection, this, &TaroDaemon::handleConnection);

    // A value that only seems written (a read-only file, a full disk) leaves the manager with
    // an older daemon's address.
    TaroSettings settings;
    settings.setValue(QLatin1String(kDBusKey), dbus->address());
    QString reason;
    if (!settings.writeThrough(&reason)) {
        m_setupFailure
            = QString::fromLatin1(kAddressNotStoredMessage).arg(settings.fileName(), reason);
        taroLog(kTag, TaroLogError, m_setupFailure);
        return false;
    }
    return true;
}

void TaroDaemon::greetConsole()
{
    const int port = configuredPort();
    std::printf("%s %s\nData folder: %s\nPort: %d\n", qPrintable(serviceName()),
        qPrintable(TaroConfig::appVersionText(true)),
        qPrintable(QDir::toNativeSeparators(dataFolder())), port);
    std::fflush(stdout);
}

QString TaroDaemon::serverUuid()
{
    TaroSettings settings;
    QString uuid = settings.value(QLatin1String(kUuidKey)).toString();
    if (uuid.isEmpty()) {
        uuid = TaroNetServer::createUuid();
        settings.setValue(QLatin1String(kUuidKey), uuid);
    }
    return uuid;
}

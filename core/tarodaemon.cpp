/*
 * Runs the server daemon in the foreground when the command line asks for it, and otherwise prints
 * how to do so and returns 1. A console run builds the application, queues the server start for
 * the event loop and stays in that loop until it quits. The first start brings up the media
 * engine, moves the early log into the daemon's own and fills in missing settings; later starts
 * find the log in place and skip all this.
 */
#include "core/tarodaemon.h"

#include "av/taroavengine.h"
#include "core/taroconfig.h"
#include "core/tarodaemonlogger.h"
#include "core/tarolocalpeer.h"
#include "core/tarosettings.h"
#include "core/tarosignalwatcher.h"

#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

namespace {

const QByteArray kTag("daemon");
const char kVersionMessage[] = "server daemon version %1";

const char kExecSwitch[] = "-exec";
const char kExecShortSwitch[] = "-e";
const char kNoServiceMode[]
    = "The service %s can't be controlled here: this system has no service mode yet.\n"
      "Run it in the foreground with: %s -exec\n";

const char kPlatformVariable[] = "QT_QPA_PLATFORM";
const char kHeadlessPlatform[] = "minimal:enable_fonts";

// Defaults written at the first start where the settings file has no value yet.
const char kPortKey[] = "server/port";
const char kAwakePolicyKey[] = "server/awake.policy";
const char kUseAutoMapKey[] = "server/use.auto.map";
const char kUsePinKey[] = "server/use.pin";
const int kDefaultPort = 8888;
const int kDefaultAwakePolicy = 0;

} // namespace

TaroDaemon::TaroDaemon(int argc, char **argv, TaroCoreLogger *earlyLog)
    : m_earlyLog(earlyLog)
{
    for (int i = 0; i < argc; ++i)
        m_arguments.append(QByteArray(argv[i]));
}

TaroDaemon::~TaroDaemon()
{
    stopServer();
}

int TaroDaemon::exec()
{
    // Gives an empty array when there is no first argument, which then leads to the message below.
    const QByteArray command = m_arguments.value(1);
    if (command == kExecSwitch || command == kExecShortSwitch) {
        // The switch is removed so that the application sees only the remaining arguments.
        m_arguments.removeAt(1);
        return runConsole();
    }
    std::fprintf(stderr, kNoServiceMode,
        TaroConfig::option("daemon.name").toLocal8Bit().constData(),
        m_arguments.value(0).constData());
    return 1;
}

void TaroDaemon::useHeadlessPlatform()
{
    // A platform already chosen in the environment wins. This has to run before the
    // QGuiApplication is constructed, because its constructor reads the variable.
    if (qEnvironmentVariableIsEmpty(kPlatformVariable))
        qputenv(kPlatformVariable, kHeadlessPlatform);
}

TaroDaemonLogger *TaroDaemon::log() const
{
    return m_log;
}

bool TaroDaemon::isStarted() const
{
    return m_started;
}

void TaroDaemon::startServer()
{
    if (m_started)
        return;
    m_started = true;
    if (!setup())
        m_started = false;
}

void TaroDaemon::stopServer()
{
    if (!m_started)
        return;
    m_started = false;
}

void TaroDaemon::start()
{
    startServer();
}

void TaroDaemon::stop()
{
    stopServer();
}

void TaroDaemon::createApplication(int &argc, char **argv)
{
    useHeadlessPlatform();
    m_application = new QGuiApplication(argc, argv);
    m_peer = new TaroLocalPeer(this);
}

int TaroDaemon::executeApplication()
{
    // When the peer is a client, the run ends with code 0 without entering the event loop that
    // would carry out the queued start().
    if (m_peer && m_peer->isClient())
        return 0;
    return m_application->exec();
}

int TaroDaemon::runConsole()
{
    m_argv.clear();
    // The pointers lead into the byte arrays of m_arguments, so that list must not change while
    // the application exists. QGuiApplication also keeps a reference to the count, which is why
    // m_argc is a member and not a local.
    for (QByteArray &argument : m_arguments)
        m_argv.push_back(argument.data());
    m_argc = int(m_argv.size());
    // Added after the count is taken: argv ends with a null pointer that argc doesn't include.
    m_argv.push_back(nullptr);

    createApplication(m_argc, m_argv.data());
    if (!m_application)
        return -1;

    int code;
    {
        // Ending by signal goes the same way as a stop request: the server stops, then the loop.
        TaroSignalWatcher watcher;
        connect(&watcher, &TaroSignalWatcher::terminationRequested, this, [this] {
            stop();
            m_application->quit();
        });
        // Queued rather than called, so the server starts from within the running event loop.
        QTimer::singleShot(0, this, &TaroDaemon::start);
        code = executeApplication();
    }
    // Deleted only after the block above has ended, so the signal watcher, whose handler uses the
    // application, is already gone.
    delete m_application;
    m_application = nullptr;
    return code;
}

bool TaroDaemon::setup()
{
    // The log doubles as the mark of a completed setup, so a start after a stop doesn't repeat
    // these steps.
    if (m_log)
        return true;

    // Comes before the log takeover, so whatever this step adds to the early log is moved along
    // with it.
    initMediaEngine();
    takeOverEarlyLog();
    writeDefaultSettings();
    taroLog(kTag, TaroLogInfo,
        QString::fromLatin1(kVersionMessage)
            .arg(QLatin1Char('v') + TaroConfig::appVersionText(true)));
    return true;
}

void TaroDaemon::takeOverEarlyLog()
{
    // The new logger becomes the active one; the early records go in front of its own.
    m_log = new TaroDaemonLogger(this);
    if (m_earlyLog) {
        // The records must be copied before the early log is cleared. The pointer is then dropped
        // without a delete, as the early log belongs to the caller.
        m_log->adoptLines(m_earlyLog);
        m_earlyLog->clear();
        m_earlyLog = nullptr;
    }
}

void TaroDaemon::writeDefaultSettings()
{
    TaroSettings settings;
    const auto writeDefault = [&settings](const char *key, const QVariant &value) {
        // Only a missing key is written, so a port the user changed to 9000 survives the next
        // start, as does a switch set to false.
        if (!settings.contains(QLatin1String(key)))
            settings.setValue(QLatin1String(key), value);
    };
    writeDefault(kPortKey, kDefaultPort);
    writeDefault(kAwakePolicyKey, kDefaultAwakePolicy);
    writeDefault(kUseAutoMapKey, true);
    writeDefault(kUsePinKey, true);
}

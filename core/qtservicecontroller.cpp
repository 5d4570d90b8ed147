/*
 * Passes each request about one named service on to TaroServiceManager along with the stored name.
 * Starting and stopping turn an error text into a warning and a false result, and stopping also
 * polls the state until the service has ended or the wait runs out. Installing gathers its
 * settings from the running program and from the process's QtServiceBase, when there is one.
 */
#include "core/qtservicecontroller.h"

#include "core/qtservicebase.h"
#include "platform/taroservicemanager.h"

#include <QThread>
#include <QtGlobal>

namespace {

// These two bound the wait in stop(): 10 sleeps of 200 ms make 2 s, plus whatever the state
// queries themselves take.
constexpr int kStopPolls = 10;
constexpr int kStopPollIntervalMs = 200;
constexpr int kMaxCommand = 127;

} // namespace

QtServiceController::QtServiceController(const QString &name)
    : m_serviceName(name)
{
}

QtServiceController::~QtServiceController() = default;

QString QtServiceController::serviceName() const
{
    return m_serviceName;
}

bool QtServiceController::isInstalled() const
{
    return TaroServiceManager::isInstalled(m_serviceName);
}

bool QtServiceController::isRunning() const
{
    return TaroServiceManager::isRunningState(TaroServiceManager::activeState(m_serviceName));
}

QString QtServiceController::serviceFilePath() const
{
    return TaroServiceManager::installedProgram(m_serviceName);
}

// Arguments only cause a warning; the start still goes ahead without them.
bool QtServiceController::start(const QStringList &arguments)
{
    // systemd has no start parameters for a service.
    if (!arguments.isEmpty())
        qWarning("QtService: start parameters are not passed to the service: %s",
            qPrintable(arguments.join(QLatin1Char(' '))));
    QString error;
    if (!TaroServiceManager::start(m_serviceName, &error)) {
        qWarning("starting (%s)", qPrintable(error));
        return false;
    }
    return true;
}

bool QtServiceController::stop()
{
    QString error;
    if (!TaroServiceManager::requestStop(m_serviceName, &error)) {
        qWarning("stopping (%s)", qPrintable(error));
        return false;
    }
    // An empty state gives false, here and in the loop, so it is not mistaken for a finished stop.
    QString state = TaroServiceManager::activeState(m_serviceName);
    if (state.isEmpty())
        return false;
    for (int i = 0; i < kStopPolls && TaroServiceManager::isRunningState(state); ++i) {
        QThread::msleep(kStopPollIntervalMs);
        state = TaroServiceManager::activeState(m_serviceName);
        if (state.isEmpty())
            return false;
    }
    // The state read after the last sleep decides, so a service that ends during that sleep still
    // counts as stopped.
    return !TaroServiceManager::isRunningState(state);
}

bool QtServiceController::pause()
{
    return TaroServiceManager::sendControl(m_serviceName, TaroServiceManager::ControlPause);
}

bool QtServiceController::resume()
{
    return TaroServiceManager::sendControl(m_serviceName, TaroServiceManager::ControlContinue);
}

bool QtServiceController::sendCommand(int code)
{
    // The range is tested first, so a bad code is refused without asking the service manager.
    if (code < 0 || code > kMaxCommand || !isRunning())
        return false;
    // The code is an offset: 0 goes out as ControlCustomFirst itself and 127 as ControlCustomFirst
    // + 127.
    return TaroServiceManager::sendControl(
        m_serviceName, TaroServiceManager::ControlCustomFirst + code);
}

bool QtServiceController::uninstall()
{
    return TaroServiceManager::uninstall(m_serviceName);
}

bool QtServiceController::install(const QString &account, const QString &password)
{
    // A systemd service runs as its user without a password.
    if (!password.isEmpty())
        qWarning("QtService: the service password is not used on this system and was ignored.");
    TaroServiceManager::UnitSettings settings;
    settings.serviceName = m_serviceName;
    settings.programPath = TaroServiceManager::programPath();
    settings.account = account;
    // Without a QtServiceBase in the process, these three settings keep the defaults of
    // UnitSettings.
    if (const QtServiceBase *service = QtServiceBase::instance()) {
        settings.description = service->serviceDescription();
        settings.automaticStart = service->startupType() == QtServiceBase::AutoStartup;
        settings.options = service->serviceOptions();
    }
    return TaroServiceManager::install(settings);
}

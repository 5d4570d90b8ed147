/*
 * Runs a program as a system service or a console application, and handles the switches that
 * manage the installed service. exec() chooses by the first argument: it either asks the
 * controller to act, or runs the program through runConsole() or runAsService(). Both of these
 * copy the arguments, create the application, run its loop and delete it. Under the service
 * manager, a watcher hands control codes to postControl(), which posts the permitted ones as
 * events; runControl() then turns each event into a call on the service.
 */
#include "core/qtservicebase.h"

#include "core/qtservicecontroller.h"
#include "platform/taroservicemanager.h"
#include "platform/tarosignalwatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace {

constexpr int kMaxServiceName = 255;

// Control events: QEvent::User plus the control code.
constexpr int kEventStop = QEvent::User + TaroServiceManager::ControlStop;
constexpr int kEventPause = QEvent::User + TaroServiceManager::ControlPause;
constexpr int kEventContinue = QEvent::User + TaroServiceManager::ControlContinue;
constexpr int kEventCommandFirst = QEvent::User + TaroServiceManager::ControlCustomFirst;
// Commands run from 0 to 127, the same range that postControl() lets through; the two limits must
// change together.
constexpr int kEventCommandLast = kEventCommandFirst + 127;
constexpr int kEventStartup = QEvent::User + TaroServiceManager::ControlStartup;

// Used as a printf format with a single argument, the program's path. Any further percent sign in
// this text would have to be doubled.
const char kHelpText[]
    = "\n%s -[i|u|e|s|v|h]\n"
      "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
      "and password\n"
      "\t-u(ninstall)\t: Uninstall the service.\n"
      "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
      "\t-t(erminate)\t: Stop the service.\n"
      "\t-c(ommand) num\t: Send command code num to the service.\n"
      "\t-v(ersion)\t: Print version and status information.\n"
      "\t-h(elp)   \t: Show this help\n"
      "\tNo arguments\t: Start the service.\n";

// The service constructed last; null before the first one and after that one is destroyed.
QtServiceBase *g_instance = nullptr;

// Runs the service's start as the first event of a console run.
class QtServiceStarter : public QObject
{
public:
    explicit QtServiceStarter(QtServiceBase *service, void (*startFunction)(QtServiceBase *))
        : m_service(service)
        , m_start(startFunction)
    {
    }
    void slotStart() { m_start(m_service); }

private:
    QtServiceBase *m_service;
    void (*m_start)(QtServiceBase *);
};

// Only the two exact spellings match, case included. Anything else falls through the tests in
// exec() to the service run.
bool isSwitch(const QString &argument, const char *shortForm, const char *longForm)
{
    return argument == QLatin1String(shortForm) || argument == QLatin1String(longForm);
}

} // namespace

// Holds the service's settings and arguments, and carries out the two ways of running it.
class QtServiceBasePrivate
{
public:
    explicit QtServiceBasePrivate(QtServiceBase *service)
        : q(service)
    {
    }

    // Keeps 8-bit copies of `arguments` alive for the application object.
    void prepareArguments(const QStringList &arguments);
    int runConsole(QStringList arguments);
    // False when it could not run; `exitCode` is then left alone, else the run's own.
    bool runAsService(int *exitCode);
    // Delivers a control code from the service manager as an event to the main thread.
    void postControl(QObject *handler, int control) const;
    void runControl(int type);

    QtServiceBase *q;
    std::unique_ptr<QtServiceController> controller;
    QString description;
    QtServiceBase::StartupType startupType = QtServiceBase::ManualStartup;
    int flags = 0;
    QStringList options;
    QStringList arguments;
    // Set by runConsole() alone, and true only when the service manager did not start the process.
    bool consoleRun = false;

    // Owns the bytes that argumentPointers leads into. QCoreApplication keeps using the count and
    // the array it was given, so all three members must stay unchanged while the application
    // exists.
    QList<QByteArray> argumentData;
    std::vector<char *> argumentPointers;
    int argumentCount = 0;
};

namespace {

// Runs control requests on the main thread, one at a time and in order.
class QtServiceControllerHandler : public QObject
{
public:
    explicit QtServiceControllerHandler(QtServiceBasePrivate *service)
        : m_service(service)
    {
    }

protected:
    // Qt delivers events of type QEvent::User and above here, which covers all the control events.
    void customEvent(QEvent *event) override { m_service->runControl(int(event->type())); }

private:
    QtServiceBasePrivate *m_service;
};

// What a process started by the service manager needs while it runs.
struct QtServiceSysState
{
    explicit QtServiceSysState(QtServiceBasePrivate *service)
        : handler(service)
        , watcher(TaroSignalWatcher::Service)
    {
        // The watcher's signal only posts an event, so the service's code runs later from the
        // event loop and not inside the signal.
        QObject::connect(&watcher, &TaroSignalWatcher::controlReceived, &handler,
            [service, this](int control) { service->postControl(&handler, control); });
        // SIGTERM is the service manager's stop.
        QObject::connect(&watcher, &TaroSignalWatcher::terminationRequested, &handler,
            [service, this] { service->postControl(&handler, TaroServiceManager::ControlStop); });
    }

    // Declared before the watcher, so it is created first and destroyed last: the watcher never
    // signals a handler that is gone.
    QtServiceControllerHandler handler;
    TaroSignalWatcher watcher;
};

} // namespace

void QtServiceBasePrivate::prepareArguments(const QStringList &list)
{
    argumentData.clear();
    argumentPointers.clear();
    for (const QString &argument : list)
        argumentData.append(argument.toLocal8Bit());
    // Pointers are taken only after the list is complete, from its own elements and not from
    // copies, so they stay valid as long as argumentData is left alone.
    for (QByteArray &data : argumentData)
        argumentPointers.push_back(data.data());
    // The closing null is not included in argumentCount, as is usual for argc and argv.
    argumentPointers.push_back(nullptr);
    argumentCount = argumentData.size();
}

// Translates a control code into an event type, or drops it when the service's flags do not permit
// it: type then stays 0 and nothing is posted.
void QtServiceBasePrivate::postControl(QObject *handler, int control) const
{
    int type = 0;
    switch (control) {
    // A stop is dropped only when CannotBeStopped is set without NeedsStopOnShutdown.
    case TaroServiceManager::ControlStop:
        // SIGTERM is also how the system shuts services down.
        if (!(flags & QtServiceBase::CannotBeStopped)
            || (flags & QtServiceBase::NeedsStopOnShutdown))
            type = kEventStop;
        break;
    case TaroServiceManager::ControlPause:
        if (flags & QtServiceBase::CanBeSuspended)
            type = kEventPause;
        break;
    case TaroServiceManager::ControlContinue:
        if (flags & QtServiceBase::CanBeSuspended)
            type = kEventContinue;
        break;
    default:
        if (control >= TaroServiceManager::ControlCustomFirst
            && control <= TaroServiceManager::ControlCustomFirst + 127)
            type = QEvent::User + control;
        break;
    }
    // The queue takes ownership of the event and deletes it after delivery, so it must be made
    // with new.
    if (type)
        QCoreApplication::postEvent(handler, new QEvent(QEvent::Type(type)));
}

void QtServiceBasePrivate::runControl(int type)
{
    if (type == kEventStartup) {
        q->start();
    } else if (type == kEventStop) {
        // The service stops first, while the loop is still running; quit() then lets
        // executeApplication() return to the code that deletes the application.
        q->stop();
        QCoreApplication::quit();
    } else if (type == kEventPause) {
        q->pause();
    } else if (type == kEventContinue) {
        q->resume();
    } else if (type >= kEventCommandFirst && type <= kEventCommandLast) {
        // Gives back the bare command number: command 5 arrives as kEventCommandFirst + 5 and is
        // passed on as 5.
        q->processCommand(type - kEventCommandFirst);
    }
}

// Returns -1 when createApplication() left no application behind, which exec() reports as a
// failure to run.
int QtServiceBasePrivate::runConsole(QStringList list)
{
    prepareArguments(list);
    consoleRun = !TaroServiceManager::startedByServiceManager();
    q->createApplication(argumentCount, argumentPointers.data());
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return -1;

    // Declared outside the block, whose end destroys the starter and the watcher while the
    // application still exists. Deleting app first would leave these objects without it.
    int exitCode;
    {
        // A console run under the service manager still stops cleanly on SIGTERM.
        std::unique_ptr<QtServiceSysState> state;
        if (TaroServiceManager::startedByServiceManager())
            state.reset(new QtServiceSysState(this));
        QtServiceStarter starter(q, [](QtServiceBase *service) { service->start(); });
        // A zero timer fires once the event loop is running, so start() can already rely on the
        // loop, and a quit() called from it takes effect.
        QTimer::singleShot(0, &starter, &QtServiceStarter::slotStart);
        exitCode = q->executeApplication();
    }
    delete app;
    return exitCode;
}

// In a process the service manager did not start, true means only that the request to start was
// accepted; the service itself then runs in another process.
bool QtServiceBasePrivate::runAsService(int *exitCode)
{
    // Started from a console: ask the service manager to start the installed service.
    if (!TaroServiceManager::startedByServiceManager())
        return controller->start(arguments.mid(1));

    // The service name takes the place of the program path as argument 0; the arguments after it
    // are kept.
    prepareArguments(QStringList { controller->serviceName() } + arguments.mid(1));
    q->createApplication(argumentCount, argumentPointers.data());
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return false;

    bool listening;
    {
        QtServiceSysState state(this);
        // Without a working watcher the process could not receive the manager's stop, so the loop
        // is not entered and the result is false.
        listening = state.watcher.isWatching();
        if (listening) {
            // Waits in the queue until executeApplication() runs the loop, so start() comes ahead
            // of any control posted after it.
            QCoreApplication::postEvent(&state.handler, new QEvent(QEvent::Type(kEventStartup)));
            // The service manager learns from it whether the service failed.
            *exitCode = q->executeApplication();
        }
    }
    delete app;
    return listening;
}

QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
    : d(new QtServiceBasePrivate(this))
{
    g_instance = this;

    QString serviceName = name;
    if (serviceName.length() > kMaxServiceName) {
        qWarning("QtService: 'name' is longer than %d characters.", kMaxServiceName);
        serviceName.truncate(kMaxServiceName);
    }
    if (serviceName.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        serviceName.replace(QLatin1Char('\\'), QChar(0));
    }
    // Made after the name has been adjusted, so the controller and serviceName() use the adjusted
    // form. Other methods use the pointer without a null check, so it must be set here.
    d->controller.reset(new QtServiceController(serviceName));
    for (int i = 0; i < argc; ++i)
        d->arguments.append(QString::fromLocal8Bit(argv[i]));
}

QtServiceBase::~QtServiceBase()
{
    // A service constructed later may have taken over the pointer; it is then left in place.
    if (g_instance == this)
        g_instance = nullptr;
}

QtServiceBase *QtServiceBase::instance()
{
    return g_instance;
}

QString QtServiceBase::serviceName() const
{
    return d->controller->serviceName();
}

QString QtServiceBase::serviceDescription() const
{
    return d->description;
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    d->description = description;
}

QtServiceBase::StartupType QtServiceBase::startupType() const
{
    return d->startupType;
}

void QtServiceBase::setStartupType(StartupType type)
{
    d->startupType = type;
}

int QtServiceBase::serviceFlags() const
{
    return d->flags;
}

void QtServiceBase::setServiceFlags(int flags)
{
    d->flags = flags;
}

QStringList QtServiceBase::serviceOptions() const
{
    return d->options;
}

void QtServiceBase::setServiceOptions(const QStringList &options)
{
    d->options = options;
}

bool QtServiceBase::isConsoleRun() const
{
    return d->consoleRun;
}

// Returns 0 when a request is already met, such as installing an installed service, -1 when
// installing or uninstalling fails, and -4 when the service cannot start. Otherwise a run of the
// program gives its own exit code.
int QtServiceBase::exec()
{
    // value() yields an empty string when the argument is absent. That matches no switch, so a
    // call without arguments reaches runAsService().
    const QString first = d->arguments.value(1);
    const QByteArray name = serviceName().toLocal8Bit();
    const QByteArray program = d->arguments.value(0).toLocal8Bit();
    QtServiceController &controller = *d->controller;

    if (isSwitch(first, "-i", "-install")) {
        if (controller.isInstalled()) {
            fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        if (!controller.install(d->arguments.value(2), d->arguments.value(3))) {
            fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        printf("The service %s has been installed under: %s\n", name.constData(),
            TaroServiceManager::programPath().toLocal8Bit().constData());
        return 0;
    }
    if (isSwitch(first, "-u", "-uninstall")) {
        if (!controller.isInstalled()) {
            fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!controller.uninstall()) {
            fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        printf("The service %s has been uninstalled.\n", name.constData());
        return 0;
    }
    if (isSwitch(first, "-v", "-version")) {
        printf("The service\n\t%s\n\t%s\n\n", name.constData(), program.constData());
        printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        return 0;
    }
    if (isSwitch(first, "-e", "-exec")) {
        QStringList arguments = d->arguments;
        // The program must not see the switch itself: "app -exec -x" runs as "app -x".
        arguments.removeAt(1);
        const int result = d->runConsole(arguments);
        if (result == -1)
            qErrnoWarning("The service could not be executed.");
        return result;
    }
    if (isSwitch(first, "-t", "-terminate")) {
        if (!controller.stop())
            qErrnoWarning("The service could not be stopped.");
        return 0;
    }
    if (isSwitch(first, "-p", "-pause")) {
        controller.pause();
        return 0;
    }
    if (isSwitch(first, "-r", "-resume")) {
        controller.resume();
        return 0;
    }
    if (isSwitch(first, "-c", "-command")) {
        controller.sendCommand(d->arguments.value(2).toInt());
        return 0;
    }
    if (isSwitch(first, "-h", "-help")) {
        printf(kHelpText, program.constData());
        return 0;
    }
    // Stays 0 when runAsService() only asks the manager to start the service.
    int exitCode = 0;
    if (!d->runAsService(&exitCode)) {
        fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    return exitCode;
}

void QtServiceBase::logMessage(
    const QString &message, MessageType type, int id, uint category, const QByteArray &data)
{
    TaroServiceManager::writeSystemLog(serviceName(), int(type), message);
}

// Empty by default. The process still ends on a stop, because runControl() quits the loop after
// this returns.
void QtServiceBase::stop() { }

// Reached only when CanBeSuspended is set; postControl() drops the pause otherwise, and likewise
// the matching resume.
void QtServiceBase::pause() { }

void QtServiceBase::resume() { }

void QtServiceBase::processCommand(int code) { }

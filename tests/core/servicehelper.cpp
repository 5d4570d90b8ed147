// A small service for the service shell tests: it reports every call on standard output.
#include "core/qtservicebase.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

// Flushes after each line because standard output is normally block-buffered when it goes to a
// pipe, so a waiting reader would otherwise see nothing until the process ends.
void report(const QString &line)
{
    // The text goes in as an argument, not as the format, so a percent sign in it prints
    // unchanged.
    printf("%s\n", line.toLocal8Bit().constData());
    fflush(stdout);
}

class HelperService : public QtServiceBase
{
public:
    HelperService(int argc, char **argv, const QString &name)
        : QtServiceBase(argc, argv, name)
    {
    }

protected:
    void createApplication(int &argc, char **argv) override
    {
        // Copied before QCoreApplication is constructed, since that takes argc by reference and
        // may remove arguments it recognises. Two arguments a and b are reported as "app:a|b".
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        report(QStringLiteral("app:") + arguments.join(QLatin1Char('|')));
        new QCoreApplication(argc, argv);
    }
    int executeApplication() override { return QCoreApplication::exec(); }
    void start() override
    {
        report(QStringLiteral("start"));
        // exit(7) works only while the event loop is running; executeApplication() then returns 7.
        if (QCoreApplication::arguments().contains(QStringLiteral("--quit-after-start")))
            QCoreApplication::exit(7);
    }
    void stop() override { report(QStringLiteral("stop")); }
    void pause() override { report(QStringLiteral("pause")); }
    void resume() override { report(QStringLiteral("resume")); }
    void processCommand(int code) override { report(QStringLiteral("command %1").arg(code)); }
};

} // namespace

int main(int argc, char **argv)
{
    // A variable that is set but empty still counts as set and gives an empty name.
    const QString name = qEnvironmentVariableIsSet("TARO_TEST_SERVICE_NAME")
        ? qEnvironmentVariable("TARO_TEST_SERVICE_NAME")
        : QStringLiteral("Taro Test Service");
    HelperService service(argc, argv, name);
    service.setServiceDescription(QStringLiteral("Test service: 100% shell"));
    // Presence alone selects manual startup, even with the value 0.
    service.setStartupType(qEnvironmentVariableIsSet("TARO_TEST_SERVICE_MANUAL")
            ? QtServiceBase::ManualStartup
            : QtServiceBase::AutoStartup);
    // Unset or non-numeric text gives 0, hence no flags.
    service.setServiceFlags(qEnvironmentVariableIntValue("TARO_TEST_SERVICE_FLAGS"));
    service.setServiceOptions({ QStringLiteral("non-interative"),
        QStringLiteral("failure-reset=7200"), QStringLiteral("failure-restart=60") });
    return service.exec();
}

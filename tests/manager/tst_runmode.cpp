#include "core/taroconfig.h"
#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "platform/taroplatform.h"
#include "platform/taroservicemanager.h"
#include "support/tarofakesystemctl.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kSecret[] = "s3cret-pass";

// Records and closes every message box shown while it lives.
class BoxCatcher : public QObject
{
public:
    BoxCatcher()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxes << (box->windowTitle() + QLatin1Char('|') + box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_timer.start();
    }
    QStringList boxes;

private:
    QTimer m_timer;
};

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
        && file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

} // namespace

class TestRunMode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void programToService_data();
    void programToService();
    void serviceToProgram();
    void refusedElevationKeepsMode();
    void installWithoutServiceKeepsMode();

private:
    std::unique_ptr<TaroApp> makeWindow();
    // Runs the change and waits for its dialog to go; the labels it showed.
    bool runChange(TaroApp *window, bool asService, const QString &user, const QString &pass,
        QStringList *labels, qint64 *elapsedMsec);
    // Every elevated run: one line each, the arguments in brackets.
    QStringList elevatedRuns() const;
    QString unitPath() const;

    QTemporaryDir m_dir;
    std::unique_ptr<TaroFakeSystemctl> m_systemctl;
    QString m_daemon;
    QString m_elevator;
};

void TestRunMode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString units = m_dir.filePath(QStringLiteral("units"));
    QVERIFY(QDir().mkpath(units));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("systemctl"))));
    m_systemctl = std::make_unique<TaroFakeSystemctl>(m_dir.filePath(QStringLiteral("systemctl")));
    QVERIFY(m_systemctl->isValid());
    qputenv("PLUME_SYSTEMD_UNIT_DIR", QFile::encodeName(units));
    qputenv("PLUME_SYSTEMCTL", QFile::encodeName(m_systemctl->program()));

    // The daemon: records its arguments and stays until it is ended.
    m_daemon = m_dir.filePath(QStringLiteral("daemon"));
    QVERIFY(writeScript(
        m_daemon, "#!/bin/sh\necho \"[$*]\" >> \"$(dirname \"$0\")/daemon.log\"\nexec sleep 60\n"));
    // The elevation program: records what it was asked to run and does what the daemon's
    // install and uninstall do to the unit folder ("no-unit" makes an install register nothing).
    m_elevator = m_dir.filePath(QStringLiteral("elevate"));
    const QByteArray unit = QFile::encodeName(unitPath());
    QVERIFY(writeScript(m_elevator,
        "#!/bin/sh\n"
        "dir=\"$(dirname \"$0\")\"\n"
        "line=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "echo \"$line\" >> \"$dir/elevated.log\"\n"
        "case \"$2\" in\n"
        "-install) [ -f \"$dir/no-unit\" ] || printf '[Service]\\nExecStart=\"%s\" -service\\n' "
        "\"$1\" > '"
            + unit
            + "' ;;\n"
              "-uninstall) rm -f '"
            + unit
            + "' ;;\n"
              "esac\n"));
}

QString TestRunMode::unitPath() const
{
    return TaroServiceManager::unitFilePath(TaroConfig::option("daemon.name"));
}

void TestRunMode::init()
{
    TaroSettings().clear();
    setElevationProgram(m_elevator);
    QFile::remove(unitPath());
    for (const char *name : { "elevated.log", "daemon.log", "no-unit" })
        QFile::remove(m_dir.filePath(QLatin1String(name)));
    m_systemctl->setState(QStringLiteral("active"), "inactive\n");
    m_systemctl->clearCalls();
}

void TestRunMode::cleanup()
{
    setElevationProgram(QString());
}

QStringList TestRunMode::elevatedRuns() const
{
    return readAll(m_dir.filePath(QStringLiteral("elevated.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<TaroApp> TestRunMode::makeWindow()
{
    TaroAppFacts facts;
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.quitWaitMsec = 100;
    facts.daemonProgram = m_daemon;
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    facts.uninstallWaitMsec = 300;
    facts.installWaitMsec = 400;
    facts.launchWaitMsec = 200;
    return std::make_unique<TaroApp>(facts);
}

bool TestRunMode::runChange(TaroApp *window, bool asService, const QString &user,
    const QString &pass, QStringList *labels, qint64 *elapsedMsec)
{
    QElapsedTimer elapsed;
    elapsed.start();
    window->setupServer(asService, user, pass);
    auto *dialog = window->findChild<QProgressDialog *>();
    if (!dialog)
        return false;
    QPointer<QProgressDialog> watched(dialog);
    labels->append(dialog->windowTitle());
    labels->append(dialog->labelText());
    QList<int> values;
    const bool done = QTest::qWaitFor(
        [&] {
            if (watched && !values.contains(watched->value()))
                values << watched->value();
            return watched.isNull();
        },
        10000);
    *elapsedMsec = elapsed.elapsed();
    for (int value : values)
        labels->append(QString::number(value));
    return done;
}

void TestRunMode::programToService_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("install");
    QTest::addColumn<QString>("storedUser");

    QTest::newRow("empty account") << "" << kSecret << "[-install]"
                                   << "";
    QTest::newRow("system account") << "LocalSystem"
                                    << ""
                                    << "[-install]"
                                    << "";
    QTest::newRow("named account") << "alice" << kSecret << "[-install][alice]"
                                   << "alice";
    QTest::newRow("account with quotes and blanks")
        << "a \"b\" c" << kSecret << "[-install][a \"b\" c]"
        << "a \"b\" c";
}

void TestRunMode::programToService()
{
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(QString, install);
    QFETCH(QString, storedUser);

    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
    QVERIFY(window->daemonProcess());

    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), true, user, pass, &labels, &elapsed));
    QCOMPARE(labels,
        QStringList(
            { "Setup Server", "Setup server as system service...", "0", "1", "2", "3", "4" }));
    // The waits after the uninstall, the install and the launch.
    QVERIFY2(elapsed >= 300 + 400 + 200, qPrintable(QString::number(elapsed)));
    // The child process is gone; the service was installed, then started.
    QVERIFY(!window->daemonProcess());
    const QString daemon = QLatin1Char('[') + m_daemon + QLatin1Char(']');
    QTRY_COMPARE(elevatedRuns(), QStringList({ daemon + install, daemon }));
    QVERIFY(QFileInfo::exists(unitPath()));
    TaroSettings settings;
    QCOMPARE(
        settings.value(QStringLiteral("server/as.service")).toString(), QStringLiteral("true"));
    QCOMPARE(settings.value(QStringLiteral("server/as.service.user")).toString(), storedUser);

    // The password goes nowhere.
    QVERIFY(!readAll(m_dir.filePath(QStringLiteral("elevated.log"))).contains(kSecret));
    QVERIFY(!readAll(TaroSettings::filePath()).contains(kSecret));
    QVERIFY(!logger.messages().join(QLatin1Char('\n')).contains(kSecret));
    for (const QString &call : m_systemctl->calls())
        QVERIFY(!call.contains(kSecret));
}

void TestRunMode::serviceToProgram()
{
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), true);
        settings.setValue(QStringLiteral("server/as.service.user"), QStringLiteral("alice"));
    }
    QVERIFY(
        writeScript(unitPath(), "[Service]\nExecStart=\"" + QFile::encodeName(m_daemon) + "\"\n"));
    m_systemctl->setState(QStringLiteral("active"), "active\n");
    auto window = makeWindow();
    QVERIFY(!window->daemonProcess());

    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), false, QString(), QString(), &labels, &elapsed));
    QCOMPARE(labels,
        QStringList(
            { "Setup Server", "Setup server as normal application...", "0", "1", "2", "3", "4" }));
    QVERIFY2(elapsed >= 300 + 200, qPrintable(QString::number(elapsed)));
    const QString daemon = QLatin1Char('[') + m_daemon + QLatin1Char(']');
    QTRY_COMPARE(elevatedRuns(), QStringList({ daemon + "[-terminate]", daemon + "[-uninstall]" }));
    QVERIFY(!QFileInfo::exists(unitPath()));
    QCOMPARE(TaroSettings().value(QStringLiteral("server/as.service")).toString(),
        QStringLiteral("false"));
    QVERIFY(window->daemonProcess());
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
}

void TestRunMode::refusedElevationKeepsMode()
{
    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    setElevationProgram(m_dir.filePath(QStringLiteral("no-such-elevator")));
    BoxCatcher boxes;
    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(
        window.get(), true, QStringLiteral("alice"), QLatin1String(kSecret), &labels, &elapsed));
    QCOMPARE(labels.mid(2), QStringList({ "0", "1", "2" }));
    QTRY_COMPARE(
        boxes.boxes, QStringList({ "Setup Server|Fail to install server as system service." }));
    QVERIFY(logger.contains(QStringLiteral("install server daemon service failed")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service.user")));
    QVERIFY(!QFileInfo::exists(unitPath()));
}

void TestRunMode::installWithoutServiceKeepsMode()
{
    auto window = makeWindow();
    // The window's log view is the manager's logger while the window lives.
    const TaroViewLog logger(*window);
    QTRY_VERIFY(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).contains("[-exec]"));
    QVERIFY(writeScript(m_dir.filePath(QStringLiteral("no-unit")), ""));
    BoxCatcher boxes;
    QStringList labels;
    qint64 elapsed = 0;
    QVERIFY(runChange(window.get(), true, QString(), QString(), &labels, &elapsed));
    QCOMPARE(labels.mid(2), QStringList({ "0", "1", "2", "3" }));
    QTRY_COMPARE(
        boxes.boxes, QStringList({ "Setup Server|Fail to install server as system service." }));
    QVERIFY(logger.contains(QStringLiteral("install server daemon service failed")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    // The daemon runs again in the mode still stored.
    QVERIFY(window->daemonProcess());
    QTRY_COMPARE(readAll(m_dir.filePath(QStringLiteral("daemon.log"))).count("[-exec]"), 2);
}

TARO_TEST_MAIN_IMPL(QApplication, TestRunMode)
#include "tst_runmode.moc"

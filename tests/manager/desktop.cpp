#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/tarologpage.h"
#include "manager/tarologwidget.h"
#include "manager/taromain.h"
#include "manager/taroprefspage.h"
#include "manager/taroserverpage.h"
#include "support/tarotestenv.h"
#include "tarostreamserverinterface.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// How long a condition may take to come true, and a call to the daemon its answer: an ASan
// build on a loaded machine is slow.
const int kLoadedWait = 60000;

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Runs a tool; its standard output, or a null text when it failed.
QString tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // tesseract's worker threads only slow it down on a busy machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QString();
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    return out.isNull() ? QStringLiteral("") : out;
}

// The ids of the visible main windows of `pid`: named exactly "Plume Server" and not the tray
// icon's small window, which carries the application's name too.
QStringList visibleManagerWindows(qint64 pid)
{
    const QString out = tool(QStringLiteral("xdotool"),
        { "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
            "^Plume Server$" });
    QStringList windows;
    const QRegularExpression width(QStringLiteral("Width: (\\d+)"));
    for (const QString &id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString info = tool(QStringLiteral("xwininfo"), { "-id", id });
        if (width.match(info).captured(1).toInt() > 100)
            windows << id;
    }
    return windows;
}

// What tesseract reads on the window `id`, taken into `shot` enlarged 3 times: taken again
// until it holds every one of `words` or `msec` passed, as the screen shows a change only once
// the window's paint has reached the X server. The last reading otherwise.
QString readWindow(const QString &id, const QString &shot, const QStringList &words, int msec)
{
    QElapsedTimer clock;
    clock.start();
    QString text;
    do {
        QCoreApplication::processEvents();
        // Our own paints carried out by the X server (a round trip) before the capture.
        QGuiApplication::sync();
        if (tool(QStringLiteral("import"), { "-window", id, "-resize", "300%", shot }).isNull())
            return QString();
        text = tool(QStringLiteral("tesseract"), { shot, "stdout" });
        const bool all = std::all_of(words.begin(), words.end(),
            [&text](const QString &word) { return text.contains(word); });
        if (all)
            break;
        QTest::qWait(100);
    } while (clock.elapsed() < msec);
    return text;
}

bool daemonIsStarted()
{
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    QDBusConnection conn = QDBusConnection::connectToPeer(address, QStringLiteral("desktop"));
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    QDBusPendingReply<bool> reply = proxy.isStarted();
    reply.waitForFinished();
    const bool started = !reply.isError() && reply.value();
    QDBusConnection::disconnectFromPeer(QStringLiteral("desktop"));
    return started;
}

// Whether the picture holds a pixel of exactly `colour` in the rectangle.
bool hasPixel(const QImage &image, const QRect &rect, QColor colour)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (image.valid(x, y) && image.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

qint64 childOf(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    return children.readAll().trimmed().split(' ').value(0).toLongLong();
}

uint fileMode(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? uint(info.st_mode & 07777) : 0;
}

QByteArray commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return pid > 0 && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void secondStartShowsFirstWindow();
    void settingsPageReachesDaemon();
    void showsServerAndLogPages();
    void showsTrayAndWindow();

private:
    QTemporaryDir m_dir;
};

void TestDesktop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
}

void TestDesktop::secondStartShowsFirstWindow()
{
    // The real program, twice, on a data root and runtime folder of its own.
    const QString root = m_dir.filePath(QStringLiteral("two"));
    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Olva/Plume Server")));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    {
        QSettings settings(
            root + QStringLiteral("/Olva/Plume Server/settings.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("prefs/start.minimized"), true);
        settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PLUME_DATA_ROOT"), root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(PLUME_MANAGER_PATH), QStringList());
    QVERIFY(first.waitForStarted());
    // Its daemon: a child started with "-exec".
    const QByteArray execLine("PlumeDaemon\0-exec\0", 18);
    QTRY_VERIFY_WITH_TIMEOUT(commandLine(childOf(first.processId())).endsWith(execLine), kLoadedWait);
    const qint64 daemon = childOf(first.processId());
    QTest::qWait(1000);
    QVERIFY(visibleManagerWindows(first.processId()).isEmpty());

    // Both programs make their files with the mask 007 (the test's own is 022): the manager's
    // instance lock is group-writable, and neither file is open to others (SQLite asks 0644).
    // The lock lies in the data folder, named after the program and the account, none in the
    // runtime folder.
    const QString folder = root + QStringLiteral("/Olva/Plume Server");
    QVERIFY(QDir(runtime).entryList({ QStringLiteral("*.lock") }, QDir::Files).isEmpty());
    const QString lock = folder + QStringLiteral("/PlumeServer-%1.lock").arg(::geteuid());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(lock), kLoadedWait);
    QCOMPARE(int(fileMode(lock)), 0660);
    const QString database = root + QStringLiteral("/Olva/Plume Server/metadata.db");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(database), kLoadedWait);
    QCOMPARE(int(fileMode(database)), 0640);

    // A second one on the same data folder, started with another runtime folder, finds the
    // first one all the same.
    const QString otherRuntime = m_dir.filePath(QStringLiteral("runtime2"));
    QVERIFY(QDir().mkpath(otherRuntime));
    QVERIFY(QFile::setPermissions(
        otherRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment otherEnv = env;
    otherEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime);
    QProcess second;
    second.setProcessEnvironment(otherEnv);
    second.start(QStringLiteral(PLUME_MANAGER_PATH), QStringList());
    QVERIFY(second.waitForStarted());
    const qint64 secondPid = second.processId();
    QVERIFY(second.waitForFinished(kLoadedWait));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(visibleManagerWindows(first.processId()).size(), 1, 30000);
    QVERIFY(visibleManagerWindows(secondPid).isEmpty());

    // A first one that takes no message (stopped) is still there: a third start ends with an
    // error instead of running a second manager and daemon beside it.
    QCOMPARE(::kill(pid_t(first.processId()), SIGSTOP), 0);
    QProcess third;
    third.setProcessEnvironment(env);
    third.setProcessChannelMode(QProcess::MergedChannels);
    third.start(QStringLiteral(PLUME_MANAGER_PATH), QStringList());
    QVERIFY(third.waitForStarted());
    const bool thirdEnded = third.waitForFinished(kLoadedWait + 20000);
    const QByteArray thirdSaid = third.readAll();
    if (!thirdEnded)
        third.kill();
    QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
    QVERIFY2(thirdEnded, thirdSaid.constData());
    QCOMPARE(third.exitCode(), 1);
    QVERIFY2(thirdSaid.contains("is running already but did not answer"), thirdSaid.constData());
    QCOMPARE(childOf(first.processId()), daemon);

    // Ending the manager ends its daemon.
    first.terminate();
    QVERIFY(first.waitForFinished(kLoadedWait));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(!processAlive(daemon));
    // The daemon's console output reaches standard error; the manager's log is in its view.
    const QByteArray output = first.readAll();
    QVERIFY(output.contains("Data folder: "));
    QVERIFY(!output.contains("I ui: start server daemon app\n"));
}

void TestDesktop::showsServerAndLogPages()
{
    TaroSettings settings;
    const int port = TaroTest::freePort();
    settings.setValue(QStringLiteral("server/port"), port);
    settings.setValue(QStringLiteral("server/use.auto.map"), false);
    settings.setValue(QStringLiteral("server/use.pin"), false);
    TaroAppFacts facts;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    // A slow answer of a loaded machine is no lost daemon here: what the pages show is tested.
    facts.callTimeoutMsec = kLoadedWait;
    TaroApp window(facts);
    window.showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 60000);
    const QStringList windows = visibleManagerWindows(QCoreApplication::applicationPid());
    QCOMPARE(windows.size(), 1);
    const QString id = windows.first();

    // The Server page as the screen shows it.
    window.showServerPage();
    TaroServerPage *server = window.form()->page_server;
    auto *status = server->findChild<QLabel *>(QStringLiteral("label_status"));
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Server is Started."), kLoadedWait);
    const QString name = QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0);
    // The facts come one answer after the other, beside the state.
    QTRY_COMPARE_WITH_TIMEOUT(
        server->findChild<QLineEdit *>(QStringLiteral("edit_name"))->text(), name, kLoadedWait);
    QTRY_COMPARE_WITH_TIMEOUT(server->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
        QString::number(port), kLoadedWait);
    const QStringList serverWords { QStringLiteral("Server is Started."),
        QStringLiteral("Check Info"), QStringLiteral("Stop Server"), name, QString::number(port) };
    const QString serverText = readWindow(id,
        QDir(m_dir.path()).filePath(QStringLiteral("server.png")), serverWords, kLoadedWait);
    QVERIFY(!serverText.isNull());
    for (const QString &word : serverWords)
        QVERIFY2(serverText.contains(word), qPrintable(word + QStringLiteral(" not in: ") + serverText));

    // "Check Info" keeps the page's values; "Stop Server" shows the stop under way, then its end.
    auto *check = server->findChild<QPushButton *>(QStringLiteral("btn_check"));
    check->click();
    QCOMPARE(status->text(), QStringLiteral("Server is Started."));
    auto *toggle = server->findChild<QPushButton *>(QStringLiteral("btn_switch"));
    toggle->click();
    QCOMPARE(status->text(), QStringLiteral("Server is Stopping..."));
    QVERIFY(!toggle->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Server is Stopped."), kLoadedWait);
    QVERIFY(toggle->isEnabled());
    QCOMPARE(toggle->text(), QStringLiteral("Start Server"));

    // The Log page: the manager's lines, a separator, the daemon's records, then new lines.
    window.showLogPage();
    TaroLogPage *logPage = window.form()->page_log;
    TaroLogWidget *view = logPage->logView();
    // The first fetch is asked once the level has come, and answered later: read once answered.
    QTRY_VERIFY_WITH_TIMEOUT(logPage->hasFetched() && !logPage->waitsForDaemon(), kLoadedWait);
    // A notification that came while the page was hidden fetched them without a separator;
    // a first fetch by the page's own refresh puts one before them.
    const QList<QByteArray> first = view->lines();
    // The manager's own lines carry these tags; every other one is the daemon's.
    const QSet<QByteArray> managerTags { "ui", "app", "sw-update" };
    int separator = -1;
    int daemonRecord = -1;
    for (int i = 0; i < first.size(); ++i) {
        const QByteArray tag = first.at(i).split('\t').value(2);
        if (tag == "---" && separator < 0)
            separator = i;
        else if (!managerTags.contains(tag) && tag != "---" && daemonRecord < 0)
            daemonRecord = i;
    }
    QVERIFY2(daemonRecord >= 0, first.join('\n').constData());
    if (separator >= 0)
        QVERIFY(separator < daemonRecord);
    taroLog("app", TaroLogWarning, QStringLiteral("disk is slow"));
    taroLog("app", TaroLogError, QStringLiteral("disk failed"));
    for (int i = 0; i < 3; ++i)
        taroLog("app", TaroLogInfo, QStringLiteral("retrying"));
    QTRY_VERIFY(view->visibleLines().contains(view->lines().last()));
    const QString logShot = QDir(m_dir.path()).filePath(QStringLiteral("log.png"));
    const QString logText = readWindow(id, logShot, { QStringLiteral("(x3)") }, kLoadedWait);
    QVERIFY2(logText.contains(QLatin1String("(x3)")), qPrintable(logText));
    // The screen shows the new lines now: their colours, at the size of the window.
    QVERIFY(!tool(QStringLiteral("import"), { "-window", id, logShot }).isNull());
    const QImage image(logShot);
    QVERIFY(!image.isNull());
    const QRect area(view->mapTo(&window, QPoint(0, 0)), view->size());
    QVERIFY(hasPixel(image, area, Qt::magenta));
    QVERIFY(hasPixel(image, area, Qt::red));

    // Saved: the byte order mark, then every line of the view.
    const QString saved = QDir(m_dir.path()).filePath(QStringLiteral("saved.txt"));
    logPage->setSaveNameAsker([&saved](QWidget *) { return saved; });
    logPage->findChild<QPushButton *>(QStringLiteral("btn_save"))->click();
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    QList<QByteArray> lines = bytes.mid(3).split('\n');
    QVERIFY(lines.takeLast().isEmpty());
    QCOMPARE(lines, view->lines());

    const qint64 pid = window.daemonProcess() ? window.daemonProcess()->processId() : 0;
    window.doQuit();
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), kLoadedWait);
}

bool portOpen(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(2000);
}

int daemonAwakePolicy()
{
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    QDBusConnection conn = QDBusConnection::connectToPeer(address, QStringLiteral("awake"));
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    int policy = -1;
    QDBusPendingReply<bool, int> reply = proxy.getAwakePolicy();
    reply.waitForFinished();
    if (!reply.isError() && reply.value())
        policy = reply.argumentAt<1>();
    QDBusConnection::disconnectFromPeer(QStringLiteral("awake"));
    return policy;
}

void TestDesktop::settingsPageReachesDaemon()
{
    // The PIN service: a loopback listener that counts the registrations it is sent.
    QTcpServer pinService;
    QVERIFY(pinService.listen(QHostAddress::LocalHost));
    int pinRequests = 0;
    connect(&pinService, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = pinService.nextPendingConnection()) {
            ++pinRequests;
            socket->close();
        }
    });
    const QByteArray oldPinUrl = qgetenv("PLUME_PIN_URL");
    qputenv("PLUME_PIN_URL",
        QStringLiteral("http://127.0.0.1:%1/proc").arg(pinService.serverPort()).toUtf8());

    const int oldPort = TaroTest::freePort();
    {
        TaroSettings settings;
        for (const QString &key : settings.allKeys()) {
            if (key.startsWith(QLatin1String("prefs/")))
                settings.remove(key);
        }
        settings.setValue(QStringLiteral("server/port"), oldPort);
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("server/awake.policy"), 0);
    }
    TaroPrefsPage::setProcessorFacts([] { return 8; }, [] { return 3000; });
    TaroAppFacts facts;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    facts.callTimeoutMsec = kLoadedWait;
    TaroApp window(facts);
    // The first start wrote the defaults for an 8-thread machine.
    QCOMPARE(
        TaroSettings().value(QStringLiteral("prefs/video.filter")).toString(), QStringLiteral("0"));
    QCOMPARE(
        TaroSettings().value(QStringLiteral("prefs/max.threads")).toString(), QStringLiteral("0"));
    QCOMPARE(TaroSettings().value(QStringLiteral("prefs/subtitle.encoding")).toString(),
        QStringLiteral("*"));
    window.showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 60000);
    QVERIFY(portOpen(oldPort));
    window.showPrefsPage();
    TaroPrefsPage *page = window.form()->page_prefs;
    QVERIFY(page->isVisible());

    const QStringList windows = visibleManagerWindows(QCoreApplication::applicationPid());
    QCOMPARE(windows.size(), 1);
    // The page scrolls where the window is too low for it: its top, then its bottom, read
    // again until the screen has shown every label.
    const QStringList labels { "Server Mode", "Server Port", "Keep Server Awake",
        "Register with Olva PIN Service", "Automatically Map Router Ports", "Subtitle Font",
        "Subtitle Encoding", "Video Filtering", "Max Encoding Threads", "Display Language",
        "Start Minimized", "Disable Notification Bubble" };
    const auto showsEvery = [&labels](const QString &text) {
        return std::all_of(labels.begin(), labels.end(),
            [&text](const QString &label) { return text.contains(label); });
    };
    auto *scroll = page->findChild<QScrollArea *>();
    QVERIFY(scroll);
    QElapsedTimer clock;
    clock.start();
    QString text;
    do {
        QTest::qWait(100);
        scroll->verticalScrollBar()->setValue(0);
        text = readWindow(
            windows.first(), QDir(m_dir.path()).filePath(QStringLiteral("settings-top.png")), {}, 0);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        text += readWindow(windows.first(),
            QDir(m_dir.path()).filePath(QStringLiteral("settings-bottom.png")), {}, 0);
    } while (!showsEvery(text) && clock.elapsed() < kLoadedWait);
    for (const QString &label : labels)
        QVERIFY2(text.contains(label), qPrintable(label + QStringLiteral(" not in: ") + text));

    // Each control writes its key at once.
    page->findChild<QCheckBox *>(QStringLiteral("check_no_bubble"))->click();
    QCOMPARE(
        TaroSettings().value(QStringLiteral("prefs/no.bubble")).toString(), QStringLiteral("true"));

    // The awake box reaches the daemon, which applies and keeps it.
    QCOMPARE(daemonAwakePolicy(), 0);
    page->findChild<QCheckBox *>(QStringLiteral("check_awake"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(daemonAwakePolicy(), 1, kLoadedWait);

    // Ticking the PIN box makes the running daemon register at once.
    page->findChild<QCheckBox *>(QStringLiteral("check_pin"))->click();
    QCOMPARE(
        TaroSettings().value(QStringLiteral("server/use.pin")).toString(), QStringLiteral("true"));
    QTRY_VERIFY_WITH_TIMEOUT(pinRequests > 0, kLoadedWait);

    // A new port restarts the server on it and closes the old one.
    const int newPort = TaroTest::freePort();
    page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->setText(QString::number(newPort));
    page->findChild<QPushButton *>(QStringLiteral("btn_change_port"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(portOpen(newPort), kLoadedWait);
    QVERIFY(!portOpen(oldPort));
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), kLoadedWait);

    TaroPrefsPage::setProcessorFacts(nullptr, nullptr);
    qputenv("PLUME_PIN_URL", oldPinUrl);
    TaroSettings().setValue(QStringLiteral("prefs/no.bubble"), false);
}

void TestDesktop::showsTrayAndWindow()
{
    TaroSettings settings;
    settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
    settings.setValue(QStringLiteral("server/use.auto.map"), false);
    settings.setValue(QStringLiteral("server/use.pin"), false);
    QStringList balloons;
    TaroAppFacts facts;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.balloon
        = [&balloons](const QString &text, QSystemTrayIcon::MessageIcon) { balloons << text; };
    facts.callTimeoutMsec = kLoadedWait;
    TaroApp window(facts);
    window.showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 60000);
    QVERIFY(window.trayIcon()->isVisible());
    QCOMPARE(window.daemonProcess()->arguments(), QStringList { "-exec" });
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Started)"));
    QStringList texts;
    for (const QAction *item : window.trayMenu()->actions()) {
        if (!item->isSeparator())
            texts << item->text() + (item->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
    }
    QCOMPARE(texts,
        QStringList({ "Plume Server (Started) (disabled)", "Hide", "Start Server (disabled)",
            "Stop Server", "Exit" }));

    // What the screen shows: the window by its title and size, its page buttons read back.
    const QStringList windows = visibleManagerWindows(QCoreApplication::applicationPid());
    QCOMPARE(windows.size(), 1);
    const QString id = windows.first();
    const QString info = tool(QStringLiteral("xwininfo"), { "-id", id });
    QVERIFY2(info.contains(QLatin1String("\"Plume Server\"")), qPrintable(info));
    QVERIFY2(info.contains(QLatin1String("Width: 600")), qPrintable(info));
    QVERIFY2(info.contains(QLatin1String("Height: 440")), qPrintable(info));
    const QString shot = QDir(m_dir.path()).filePath(QStringLiteral("window.png"));
    // Read again until the screen shows them: a loaded machine paints the window late.
    const QStringList buttons { "Server", "Folders", "Accounts", "Log", "Settings", "About" };
    const QString text = readWindow(id, shot, buttons, kLoadedWait);
    QVERIFY(!text.isNull());
    for (const QString &word : buttons)
        QVERIFY2(text.contains(word), qPrintable(word + QStringLiteral(" not in: ") + text));
    QCOMPARE(window.form()->pages->currentIndex(), 0);

    // "Stop Server", then "Exit", which ends the daemon.
    const QList<QAction *> items = window.trayMenu()->actions();
    items[5]->trigger();
    QCOMPARE(balloons.last(), QStringLiteral("Server is Stopped!"));
    // The stop is not waited for: the daemon's stateChanged brings the tray up to date.
    QTRY_VERIFY_WITH_TIMEOUT(!daemonIsStarted(), kLoadedWait);
    QTRY_COMPARE_WITH_TIMEOUT(
        window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Stopped)"), kLoadedWait);
    const qint64 pid = window.daemonProcess()->processId();
    QTimer::singleShot(0, items.last(), &QAction::trigger);
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!processAlive(pid));
    QVERIFY(window.daemonProcess() == nullptr);
}

TARO_TEST_MAIN_IMPL(QApplication, TestDesktop)
#include "desktop.moc"

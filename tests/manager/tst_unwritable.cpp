/*
 * Runs the manager with a real daemon program on a small mounted disk where the daemon can't store
 * its control address, once because the disk is full and once because the settings file is
 * read-only. Both rows write the settings first, then bring about the failure, wait for the
 * manager to give up, and look for the same reason in the log, the balloons, the pages and the
 * tray. The cause is then removed and the server started by hand in the same window, where the
 * reason must vanish. main() enters private mounts before anything else, since the disk is mounted
 * from this process.
 */
#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/tarologpage.h"
#include "manager/taromain.h"
#include "manager/taroserverpage.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QtTest>

#include <cstdio>

namespace {

// A daemon under AddressSanitizer on a loaded machine takes its time to come up, or to end.
const int kDaemonWait = 120000;
// Room for the settings, the database and the control socket.
const qint64 kDiskBytes = 2 * 1024 * 1024;

enum Failure { DiskFull, SettingsReadOnly };

// A label that isn't found yields a text such as "(no label_status)" instead of a null
// dereference, so the comparison fails and its message names the missing label.
QString labelText(QWidget *page, const char *name)
{
    auto *label = page->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("(no %1)").arg(QLatin1String(name));
}

} // namespace

// The manager and its daemon on a data folder the daemon can't store its control address in.
class TestUnwritable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void launchesEndWithReasonAndStartWorksOnceFixed_data();
    void launchesEndWithReasonAndStartWorksOnceFixed();

private:
    // Filled by the balloon callback in the order the app asks for balloons. It is cleared at the
    // start of a row and again before the restart, so the counts belong to one phase.
    QList<QPair<QString, QSystemTrayIcon::MessageIcon>> m_balloons;
};

void TestUnwritable::launchesEndWithReasonAndStartWorksOnceFixed_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("cause");
    QTest::newRow("disk full") << int(DiskFull) << QStringLiteral("No space left on device");
    QTest::newRow("settings.ini read-only")
        << int(SettingsReadOnly) << QStringLiteral("Read-only file system");
}

void TestUnwritable::launchesEndWithReasonAndStartWorksOnceFixed()
{
    QFETCH(int, failure);
    QFETCH(QString, cause);

    TaroSmallDisk disk;
    // The disk helpers return an error text that is empty on success, so comparing with QString()
    // prints the cause when one fails. The mount comes before the settings are written, so that
    // they land on the small disk.
    QCOMPARE(disk.mount(dataFolder(), kDiskBytes), QString());
    const QString path = TaroSettings::filePath();
    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), false);
        settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
        settings.setValue(QLatin1String(kPortMappingKey), false);
        settings.setValue(QLatin1String(kPinRegistrationKey), false);
        // Must happen while the disk still takes writes; the failure is set up after this scope
        // has closed the settings.
        QVERIFY(settings.writeThrough());
    }
    if (failure == DiskFull)
        QCOMPARE(disk.fill(), QString());
    else
        QCOMPARE(disk.setFileReadOnly(path, true), QString());

    m_balloons.clear();
    TaroAppFacts facts;
    facts.fastCheckMsec = 50;
    facts.slowCheckMsec = 200;
    facts.callTimeoutMsec = 10000;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.trayAvailable = true;
    // The callback captures this and is held by a window local to the test function, so m_balloons
    // outlives it.
    facts.balloon = [this](const QString &text, QSystemTrayIcon::MessageIcon icon) {
        m_balloons << qMakePair(text, icon);
    };
    TaroApp window(facts);
    TaroViewLog logger(window);
    window.show();

    // Five launches, each ending with the daemon's own words, then no more.
    QTRY_VERIFY_WITH_TIMEOUT(
        logger.contains(QStringLiteral("fail to launch server app (too many tries), give up now")),
        5 * kDaemonWait);
    const QString reason
        = QStringLiteral("can't store the control address in %1 : %2").arg(path, cause);
    const QStringList lines = logger.messages("ui");
    QCOMPARE(lines.count(QStringLiteral("start server daemon app")), 5);
    QStringList failures;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("fail to launch daemon : err = ")))
            failures << line;
    }
    QCOMPARE(failures.size(), 5);
    // The exit code is the daemon's own, unless a sanitizer's report at its exit changed it.
    const QRegularExpression pattern(QStringLiteral("^fail to launch daemon : err = ")
        + QRegularExpression::escape(reason) + QStringLiteral(" \\(exit code \\d+\\)$"));
    for (const QString &line : qAsConst(failures))
        QVERIFY2(pattern.match(line).hasMatch(), qPrintable(line));
    QCOMPARE(m_balloons.count(
                 qMakePair(QStringLiteral("Server Fails to Start!"), QSystemTrayIcon::Critical)),
        5);
    // With five critical balloons counted above, a total of five shows that no other kind
    // appeared.
    QCOMPARE(m_balloons.size(), 5);
    QCOMPARE(window.checkInterval(), 0);
    QVERIFY2(window.lastFailure().startsWith(reason), qPrintable(window.lastFailure()));

    // The Server page and the Log page say why.
    window.showServerPage();
    QTRY_COMPARE(labelText(window.form()->page_server, "label_status"),
        QStringLiteral("Server is Not Running."));
    QVERIFY2(labelText(window.form()->page_server, "label_failure").contains(reason),
        qPrintable(labelText(window.form()->page_server, "label_failure")));
    QVERIFY(window.form()
                ->page_server->findChild<QLabel *>(QStringLiteral("label_failure"))
                ->isVisible());
    window.showLogPage();
    bool inLogView = false;
    for (const QByteArray &line : window.form()->page_log->logView()->lines())
        inLogView = inLogView || QString::fromUtf8(line).contains(reason);
    QVERIFY(inLogView);
    QCOMPARE(window.trayIcon()->toolTip(), QStringLiteral("Plume Server (Not Running)"));

    // The cause gone, "Start Server" brings the daemon up and the reason goes.
    if (failure == DiskFull)
        QCOMPARE(disk.release(), QString());
    else
        QCOMPARE(disk.setFileReadOnly(path, false), QString());
    // Cleared before the start, so the last balloon checked below can't be a leftover of the
    // failed launches.
    m_balloons.clear();
    window.startServer();
    QTRY_VERIFY_WITH_TIMEOUT(window.isDaemonConnected() && window.isServerStarted(), kDaemonWait);
    QTRY_VERIFY(window.lastFailure().isEmpty());
    window.showServerPage();
    QTRY_COMPARE(labelText(window.form()->page_server, "label_status"),
        QStringLiteral("Server is Started."));
    QVERIFY(!window.form()
                 ->page_server->findChild<QLabel *>(QStringLiteral("label_failure"))
                 ->isVisible());
    // While no balloon has come the index is -1, for which value() gives an empty pair, so the
    // retry can poll an empty list.
    QTRY_COMPARE(
        m_balloons.value(m_balloons.size() - 1).first, QStringLiteral("Server is Started!"));
}

// The test's disks stay its own: it leaves the machine's mounts before any thread starts.
int main(int argc, char **argv)
{
    // A non-empty text is an error; the program then ends with 1 before any test has mounted a
    // disk.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    if (!mounts.isEmpty()) {
        std::fprintf(stderr, "FAIL: %s\n", qPrintable(mounts));
        return 1;
    }
    TaroTest::prepareEnvironment();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestUnwritable test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_unwritable.moc"

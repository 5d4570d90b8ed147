#include "core/tarosettings.h"
#include "manager/taroaboutpage.h"
#include "manager/taroapp.h"
#include "manager/taromain.h"
#include "manager/tarosoftwareupdate.h"
#include "support/tarofakeupdateserver.h"
#include "support/tarotestenv.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// How long the About page may take to show on screen, read back by OCR, on a loaded machine.
const qint64 kPageShowsMsec = 120000;

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// The tool's output, or a null string with why in `failure`.
QString tool(const QString &program, const QStringList &arguments, QString *failure)
{
    QProcess process;
    process.start(program, arguments);
    const bool ended = process.waitForFinished(60000);
    if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *failure = QStringLiteral("%1: %2 %3 %4")
                       .arg(program, ended ? QStringLiteral("exit code %1").arg(process.exitCode())
                                           : process.errorString(),
                           QString::fromLocal8Bit(process.readAllStandardError()).trimmed(),
                           QString::fromLocal8Bit(process.readAllStandardOutput()).left(200));
        return QString();
    }
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    return out.isNull() ? QStringLiteral("") : out;
}

} // namespace

// The whole road on a real X server: the About page on screen, a check and a download from the
// test's own TLS server, the installer started, then the daemon and the manager ended.
class TestUpdateDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void updatesAndShutsDown();

private:
    QTemporaryDir m_dir;
};

void TestUpdateDesktop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("tmp"))));
    qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(QStringLiteral("tmp"))));
}

void TestUpdateDesktop::updatesAndShutsDown()
{
    TaroFakeUpdateServer server(m_dir.filePath(QStringLiteral("server")));
    QVERIFY2(server.port() > 0, "the fake update server did not start");
    qputenv(TaroSoftwareUpdate::kCaVariable, QFile::encodeName(server.certificate()));
    qputenv(TaroSoftwareUpdate::kUrlVariable, server.url(QStringLiteral("/version")).toUtf8());

    const QString args = m_dir.filePath(QStringLiteral("installer-args"));
    const QString served = m_dir.filePath(QStringLiteral("installer"));
    {
        QFile file(served);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(args) + ".part'\nmv '"
            + QFile::encodeName(args) + ".part' '" + QFile::encodeName(args) + "'\n# "
            + QByteArray(2 << 20, 'x') + "\n");
    }
    const QJsonObject platform { { "version", "3.7" },
        { "url", server.url(QStringLiteral("/download/setup.exe")) } };
    QVERIFY(server.setRoutes(
        { { "/version",
              QJsonObject { { "body",
                  QString::fromUtf8(
                      QJsonDocument(QJsonObject { { "win32", platform } }).toJson()) } } },
            { "/download/setup.exe",
                QJsonObject { { "file", served }, { "pace", QJsonArray { 131072, 0.1 } } } } }));

    {
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), TaroTest::freePort());
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
    }
    TaroAppFacts facts;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    TaroApp window(facts);
    window.showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(window.isServerStarted(), 60000);
    const qint64 daemon = window.daemonProcess()->processId();

    window.pageActions().last()->trigger();
    TaroAboutPage *page = window.form()->page_about;
    QCOMPARE(window.form()->pages->currentWidget(), page);
    const TaroAboutForm *form = page->form();
    // What the X server shows, read back from a screenshot of the window; a loaded machine may
    // not have painted the page yet, so it is read again until it shows or the wait is over.
    const QString shot = m_dir.filePath(QStringLiteral("about.png"));
    const QList<const char *> expected
        = { "Plume Server", "v3.6.1", "Press button to check for new version" };
    QString text;
    QString failure;
    const auto shows = [&] {
        if (tool(QStringLiteral("import"),
                { "-window", QString::number(window.winId()), "-resize", "300%", shot }, &failure)
                .isNull())
            return false;
        text = tool(QStringLiteral("tesseract"), { shot, "stdout" }, &failure);
        for (const char *words : expected) {
            if (!text.contains(QLatin1String(words)))
                return false;
        }
        return true;
    };
    // Read by the clock: each look runs two tools, which a loaded machine makes slow, and
    // QTRY counts its steps, not the time they take.
    QElapsedTimer looking;
    looking.start();
    bool shown = shows();
    while (!shown && looking.elapsed() < kPageShowsMsec) {
        QTest::qWait(200);
        shown = shows();
    }
    for (const char *words : expected)
        QVERIFY2(text.contains(QLatin1String(words)),
            qPrintable(words + QStringLiteral(" not in what the window showed after %1 ms: ")
                                   .arg(looking.elapsed())
                + text + QStringLiteral(" (last tool failure: %1)").arg(failure)));

    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form->btn_update->text(), QStringLiteral("Update"), 20000);
    QVERIFY(QRegularExpression(QStringLiteral("^Version 3\\.7 is available \\(updated: .+\\)$"))
                .match(form->label->text())
                .hasMatch());

    QTest::mouseClick(form->btn_update, Qt::LeftButton);
    QCOMPARE(form->label->text(), QStringLiteral("Updating..."));
    QVERIFY(!form->btn_update->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(form->label->text(), QStringLiteral("Downloading"), 20000);
    QCOMPARE(form->btn_update->text(), QStringLiteral("Cancel"));
    QVERIFY(form->btn_update->isEnabled());
    QVERIFY(form->progress->isVisible());

    // The installer's start ends the daemon and quits the manager's loop.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!processAlive(daemon));
    QVERIFY(window.daemonProcess() == nullptr);
    QVERIFY(!window.isVisible());
    QVERIFY(!window.trayIcon()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(args), 20000);
    QFile started(args);
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), QByteArray("--update-from=ui\n"));
}

TARO_TEST_MAIN_IMPL(QApplication, TestUpdateDesktop)
#include "update_desktop.moc"

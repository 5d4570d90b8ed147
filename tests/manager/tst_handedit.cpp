#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/taromain.h"
#include "manager/taroprefspage.h"
#include "support/tarotestenv.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusReply>
#include <QLineEdit>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A daemon under the sanitizers on a loaded machine takes its time to come up.
const int kDaemonWait = 120000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

// What Qt's own INI reader finds in the file `path` under each of `keys`, "-" for none.
QStringList storedIn(const QString &path, const QStringList &keys)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(copy, contentOf(path)))
        return { QStringLiteral("(no copy)") };
    QSettings ini(copy, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    QStringList values;
    for (const QString &key : keys)
        values << (ini.contains(key) ? ini.value(key).toString() : QStringLiteral("-"));
    return values;
}

bool listensOn(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(5000);
}

} // namespace

// A settings file edited by hand, with a '"' in a comment, through the programs as a user runs
// them: the daemon's start, the manager's, a change on its Settings page and a restart of both.
// Every key holds: the port, what reaches outside off, the folder and the account.
class TestHandEdit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keepsEveryKeyThroughBothPrograms();

private:
    // The manager, which starts its daemon; false when the daemon does not come up.
    bool startManager(std::unique_ptr<TaroApp> *window);
};

bool TestHandEdit::startManager(std::unique_ptr<TaroApp> *window)
{
    TaroAppFacts facts;
    facts.fastCheckMsec = 50;
    facts.slowCheckMsec = 500;
    facts.callTimeoutMsec = 10000;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    window->reset(new TaroApp(facts));
    (*window)->show();
    return QTest::qWaitFor(
        [&] { return (*window)->isDaemonConnected() && (*window)->isServerStarted(); },
        kDaemonWait);
}

void TestHandEdit::keepsEveryKeyThroughBothPrograms()
{
    const QString path = TaroSettings::filePath();
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const int port = TaroTest::freePort();
    QVERIFY(port > 0);
    const QByteArray file = "[folders]\n1\\name=Movies\n1\\path=" + QFile::encodeName(media.path())
        + "\n1\\type=video\n1\\allow=alice\nsize=1\n\n[server]\n"
          "# moved to the 27\" monitor room\nport="
        + QByteArray::number(port)
        + "\nuse.auto.map=false\nuse.pin=false\n\n[users]\n1\\name=alice\n"
          "1\\comment=\"the \\\"big\\\" screen\"\nsize=1\n";
    QVERIFY(writeFile(path, file));
    const QStringList keys { "server/port", "server/use.auto.map", "server/use.pin",
        "folders/1/name", "folders/1/allow", "users/1/name", "users/1/comment", "users/size" };
    const QStringList held { QString::number(port), "false", "false", "Movies", "alice", "alice",
        "the \"big\" screen", "1" };

    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<TaroApp> window;
        QVERIFY2(startManager(&window), qPrintable(QStringLiteral("run %1").arg(run)));
        TaroViewLog logger(*window);
        // The daemon serves on the file's port, its folder and account as the file has them.
        QVERIFY(listensOn(port));
        const QDBusConnection link(QStringLiteral("taro"));
        TaroFileRegistryInterface files(QString(), QStringLiteral("/files"), link);
        TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), link);
        QCOMPARE(QDBusReply<QStringList>(files.listBindings()).value(), QStringList { "Movies" });
        QCOMPARE(QDBusReply<QStringList>(users.listUsers()).value(), QStringList { "alice" });
        QCOMPARE(storedIn(path, keys), held);

        // The Settings page shows the file's, and a change there keeps the rest.
        window->showPrefsPage();
        TaroPrefsPage *page = window->form()->page_prefs;
        QTRY_COMPARE(page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
            QString::number(port));
        for (const char *name : { "check_pin", "check_automap" })
            QVERIFY2(!page->findChild<QCheckBox *>(QLatin1String(name))->isChecked(), name);
        auto *minimized = page->findChild<QCheckBox *>(QStringLiteral("check_start_minimized"));
        minimized->click();
        QCOMPARE(storedIn(path, { QStringLiteral("prefs/start.minimized") }),
            QStringList { run == 0 ? "true" : "false" });
        QCOMPARE(storedIn(path, keys), held);
    }
    // Restarted too, nothing changed but what the page did.
    QCOMPARE(storedIn(path, keys), held);
    QVERIFY(!contentOf(path).contains("monitor room"));
}

TARO_TEST_MAIN_IMPL(QApplication, TestHandEdit)
#include "tst_handedit.moc"

/*
 * Drives the preferences page and its server mode form as a user would, and checks the stored
 * settings, the signals and the message boxes that follow. Widgets are found by object name
 * through child(), so these names are part of what is tested. Modal windows block the call that
 * opens them; a ModalDriver made before the click answers them from a timer. Settings and the
 * autostart entry are shared by the whole process, so init() resets them before each row, and
 * cleanup() takes back the processor and port facts given to the page. The last test puts the page
 * into the real main window and checks its layout.
 */
#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/taromain.h"
#include "manager/taroprefspage.h"
#include "manager/taroserviceform.h"
#include "platform/taroplatform.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest/qtestspontaneevent.h>
#include <QtTest>

#include <functional>

namespace {

// A copy of what a message box said, since the box itself is gone by the time the test looks.
struct Box
{
    QString title;
    QString text;
};

// Acts on the next modal window of type T once the event loop shows it; every message box in
// between is recorded and closed with OK.
class ModalDriver : public QObject
{
public:
    // `act` gets each modal window that is no message box and returns true once it has dealt with
    // it; false leaves it waiting for a later one. Without it only message boxes are answered.
    explicit ModalDriver(std::function<bool(QWidget *)> act = nullptr)
        : m_act(std::move(act))
    {
        // A modal window runs its own event loop inside the click that opened it, so the test's
        // code stands still there. A timer goes on firing in that loop and can close the window.
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalDriver::poll);
        m_timer.start();
    }

    QList<Box> boxes;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // Tested before `act`, so that a warning raised by the window being driven is closed and
        // does not keep it blocked.
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << Box { box->windowTitle(), box->text() };
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // Dropped after its first success, or the next poll would click through the same window
        // again.
        if (m_act && m_act(modal))
            m_act = nullptr;
    }

    std::function<bool(QWidget *)> m_act;
    QTimer m_timer;
};

// Searches all levels below the parent by type and object name. It returns null if there is none,
// and the warning then names the widget before a caller uses the pointer.
template <typename T> T *child(QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

QStringList comboTexts(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Reads through a fresh settings object and as text, so a bool compares as "false" and a number as
// "0", whatever type was written.
QString stored(const char *key)
{
    return TaroSettings().value(QLatin1String(key)).toString();
}

} // namespace

// init() and cleanup() run around each data row, not just once per test, so the rows do not depend
// on each other.
class TestPrefs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void serviceFormShowsTexts();
    void serviceFormAccepts_data();
    void serviceFormAccepts();
    void serviceFormAccessors_data();
    void serviceFormAccessors();
    void serviceFormCancels();

    void firstStartWritesDefaults_data();
    void firstStartWritesDefaults();
    void resetsMaxThreads_data();
    void resetsMaxThreads();
    void matchesStoredValues_data();
    void matchesStoredValues();
    void showsServerSettings();
    void appliesPort_data();
    void appliesPort();
    void appliesControls_data();
    void appliesControls();
    void appliesCurrentItemAgain();
    void keepsControlWhoseChangeIsNotStored_data();
    void keepsControlWhoseChangeIsNotStored();
    void noticesLanguageChange();
    void changesAutoStartOnly_data();
    void changesAutoStartOnly();
    void cancelChangesNothing();
    void announcesModeChange();
    void announcesAccountChange_data();
    void announcesAccountChange();
    void wheelScrollsPastUnfocusedControl_data();
    void wheelScrollsPastUnfocusedControl();
    void showsEveryControlInWindow();

private:
    std::unique_ptr<TaroPrefsPage> makePage(int threads = 8, int clock = 3000);

    QTemporaryDir m_config;
    // Counts how often the page asks for the clock rate; makePage() hands out the function that
    // raises it.
    int m_clockCalls = 0;
};

void TestPrefs::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Sends the autostart entry to the temporary folder. The comparison after it makes sure of
    // that before a test creates or deletes an entry.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QCOMPARE(autoStartFolder(), m_config.filePath(QStringLiteral("autostart")));
}

void TestPrefs::init()
{
    // Leaves the state of a first start: no key stored and no autostart entry. A page made after
    // this writes its defaults anew.
    TaroSettings().clear();
    setAutoStartEnabled(false);
    m_clockCalls = 0;
}

void TestPrefs::cleanup()
{
    // These facts are static and outlive the page they were set for. The clock function also holds
    // a pointer to this object.
    TaroPrefsPage::setProcessorFacts(nullptr, nullptr);
    TaroPrefsPage::setPortFacts(nullptr, nullptr);
}

std::unique_ptr<TaroPrefsPage> TestPrefs::makePage(int threads, int clock)
{
    // Has to come before the page is made: the constructor already reads the facts to choose the
    // video filter and to check the number of threads.
    TaroPrefsPage::setProcessorFacts([threads] { return threads; },
        [this, clock] {
            ++m_clockCalls;
            return clock;
        });
    return std::make_unique<TaroPrefsPage>();
}

void TestPrefs::serviceFormShowsTexts()
{
    TaroServiceForm form;
    QCOMPARE(form.objectName(), QStringLiteral("TaroServiceForm"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Select Server Mode"));
    QCOMPARE(form.windowModality(), Qt::ApplicationModal);
    QCOMPARE(form.minimumWidth(), 600);
    QCOMPARE(child<QRadioButton>(&form, "select_as_app")->text(),
        QStringLiteral("Run as normal application"));
    QCOMPARE(child<QRadioButton>(&form, "select_as_service")->text(),
        QStringLiteral("Run as system service"));
    QCOMPARE(
        child<QCheckBox>(&form, "check_auto_start")->text(), QStringLiteral("Auto load UI agent"));
    QCOMPARE(child<QLabel>(&form, "label_user")->buddy(), child<QLineEdit>(&form, "edit_user"));
    QCOMPARE(child<QPushButton>(&form, "btn_ok")->text(), QStringLiteral("OK"));
    QCOMPARE(child<QPushButton>(&form, "btn_cancel")->focusPolicy(), Qt::NoFocus);
    QVERIFY(child<QLabel>(&form, "label_note")->text().startsWith(QStringLiteral("Note:\n")));
    // It asks only for what the install uses, in words true for a systemd service: the account,
    // no password, no Windows system account or network drives.
    QCOMPARE(form.findChildren<QLineEdit *>(),
        QList<QLineEdit *> { child<QLineEdit>(&form, "edit_user") });
    QVERIFY(!form.findChild<QLineEdit *>(QStringLiteral("edit_pass")));
    // Gathers the texts of labels and of all kinds of buttons, so the words are looked for in
    // everything the form says, not just in the widgets known by name.
    QStringList texts;
    for (const QLabel *label : form.findChildren<QLabel *>())
        texts << label->text();
    for (const QAbstractButton *button : form.findChildren<QAbstractButton *>())
        texts << button->text();
    const QString all = texts.join(QLatin1Char('\n'));
    // Looks for a text that is exactly this word, such as a field's label; the words after it may
    // not occur even inside a longer text.
    QVERIFY(!texts.contains(QStringLiteral("Password")));
    for (const char *word : { "local system account", "network drive", "Windows" })
        QVERIFY2(!all.contains(QLatin1String(word), Qt::CaseInsensitive), word);
    QVERIFY(all.contains(QLatin1String("systemd")));
    QVERIFY(all.contains(QLatin1String("pkexec")));
}

void TestPrefs::serviceFormAccepts_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<bool>("accepted");

    // The password column is what a service account once needed; none is asked for now, so it
    // stays empty. Accounts are this machine's: "nobody" and "daemon" are on every Debian.
    QTest::newRow("system account") << true << "LocalSystem"
                                    << "" << true;
    // Only the exact spelling stands for the system account. In other case it is looked up like
    // any name, and not found.
    QTest::newRow("system account, other case") << true << "localsystem"
                                                << "" << false;
    // An empty name means the system account too, so there is nothing to look up.
    QTest::newRow("empty account") << true << ""
                                   << "" << true;
    QTest::newRow("root") << true << "root"
                          << "" << true;
    QTest::newRow("named account") << true << "nobody"
                                   << "" << true;
    // The account is the part after the backslash, so "daemon" is what has to exist here.
    QTest::newRow("account of a domain") << true << "HOME\\daemon"
                                         << "" << true;
    QTest::newRow("no such account") << true << "no-such-account-here"
                                     << "" << false;
    QTest::newRow("blank account is not trimmed") << true << " "
                                                  << "" << false;
    // The account matters only for a service, so an unknown one does not stop the form.
    QTest::newRow("normal application, unknown account") << false << "alice"
                                                         << "" << true;
}

void TestPrefs::serviceFormAccepts()
{
    QFETCH(bool, service);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(bool, accepted);

    TaroServiceForm form;
    form.setService(service);
    // Typed straight into the field. setUserName() would show "LocalSystem" as empty, and the name
    // would never reach the check.
    child<QLineEdit>(&form, "edit_user")->setText(user);
    ModalDriver driver;
    form.show();
    // Returns only after a refusal box has been closed by the driver, so the checks below need no
    // waiting.
    child<QPushButton>(&form, "btn_ok")->click();
    if (accepted) {
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QVERIFY(!form.isVisible());
        QVERIFY(driver.boxes.isEmpty());
        QCOMPARE(form.userName(), user);
        QCOMPARE(form.password(), pass);
    } else {
        // Rejected is 0, which is also the result of a dialog that has not ended, so only its
        // being visible shows that it stayed open.
        QVERIFY(form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QCOMPARE(driver.boxes.size(), 1);
        QCOMPARE(driver.boxes[0].title, QStringLiteral("Unknown Account"));
        QCOMPARE(driver.boxes[0].text,
            QStringLiteral("There is no account '%1' on this computer.").arg(user));
    }
}

void TestPrefs::serviceFormAccessors_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("shown");
    // The system account is shown as an empty field, in this exact spelling only; the next row
    // keeps its capitals.
    QTest::newRow("system account") << "LocalSystem"
                                    << "";
    QTest::newRow("other case") << "LOCALSYSTEM"
                                << "LOCALSYSTEM";
    QTest::newRow("named") << "alice"
                           << "alice";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPrefs::serviceFormAccessors()
{
    QFETCH(QString, user);
    QFETCH(QString, shown);
    TaroServiceForm form;
    // A new form stands on normal application. The two buttons exclude each other, so turning
    // service on has to clear the other.
    QVERIFY(!form.isService());
    form.setService(false);
    QVERIFY(child<QRadioButton>(&form, "select_as_app")->isChecked());
    form.setService(true);
    QVERIFY(form.isService());
    QVERIFY(!child<QRadioButton>(&form, "select_as_app")->isChecked());
    // Written after setService(true), and read back from the field, so the result is what the user
    // would see.
    form.setUserName(user);
    QCOMPARE(form.userName(), shown);
    QVERIFY(form.password().isEmpty());
    form.setAutoStart(true);
    QVERIFY(form.autoStart());
    QVERIFY(child<QLineEdit>(&form, "edit_user")->isEnabled());
}

void TestPrefs::serviceFormCancels()
{
    TaroServiceForm form;
    form.show();
    child<QPushButton>(&form, "btn_cancel")->click();
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(!form.isVisible());
}

void TestPrefs::firstStartWritesDefaults_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("clock");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("clockCalls");

    // One thread gives -1 and eight give 0 without a look at the clock, even at 1000 MHz in the
    // last row; the 0 in the last column stands for that.
    QTest::newRow("1 thread") << 1 << 3000 << "-1" << 0;
    QTest::newRow("2 threads, 2399 MHz") << 2 << 2399 << "-1" << 1;
    // With two or three threads the clock decides, and the limit itself counts as fast: 2399 gives
    // -1, 2400 gives 0.
    QTest::newRow("2 threads, 2400 MHz") << 2 << 2400 << "0" << 1;
    QTest::newRow("3 threads, 2399 MHz") << 3 << 2399 << "-1" << 1;
    QTest::newRow("3 threads, 2400 MHz") << 3 << 2400 << "0" << 1;
    QTest::newRow("8 threads") << 8 << 1000 << "0" << 0;
}

void TestPrefs::firstStartWritesDefaults()
{
    QFETCH(int, threads);
    QFETCH(int, clock);
    QFETCH(QString, filter);
    QFETCH(int, clockCalls);

    // Making the page is enough to write the defaults; it is never shown in this test.
    auto page = makePage(threads, clock);
    QCOMPARE(m_clockCalls, clockCalls);
    QCOMPARE(stored("prefs/video.filter"), filter);
    QCOMPARE(stored("prefs/start.minimized"), QStringLiteral("false"));
    QCOMPARE(stored("prefs/no.bubble"), QStringLiteral("false"));
    QCOMPARE(stored("prefs/subtitle.font"), QStringLiteral("Arial"));
    QCOMPARE(stored("prefs/subtitle.scale"), QStringLiteral("1"));
    QCOMPARE(stored("prefs/subtitle.encoding"), QStringLiteral("*"));
    QCOMPARE(stored("prefs/display.language"), QStringLiteral("*"));
    QCOMPARE(stored("prefs/max.threads"), QStringLiteral("0"));
    // Server keys are the daemon's defaults until the user changes them.
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/port")));

    QStringList counts { QStringLiteral("Auto") };
    // The list runs from the thread count down to 1 behind "Auto", so 3 threads give Auto, 3, 2,
    // 1.
    for (int n = threads; n >= 1; --n)
        counts << QString::number(n);
    QCOMPARE(comboTexts(child<QComboBox>(page.get(), "max_threads")), counts);
    QCOMPARE(comboTexts(child<QComboBox>(page.get(), "sub_scale")),
        QStringList({ "70%", "80%", "90%", "100%", "110%", "120%", "130%", "140%" }));
    QCOMPARE(child<QComboBox>(page.get(), "sub_encoding")->count(), 18);
    QCOMPARE(comboTexts(child<QComboBox>(page.get(), "video_filter")),
        QStringList({ "Super High Speed", "High Speed", "Balanced", "High Quality",
            "Super High Quality" }));

    // A second start keeps what the first wrote, whatever the processor says now.
    TaroSettings().setValue(QStringLiteral("prefs/video.filter"), 2);
    // The stored 2 differs from the default of each row, so a constructor that wrote its default
    // again would be noticed.
    auto again = makePage(threads, clock);
    QCOMPARE(stored("prefs/video.filter"), QStringLiteral("2"));
}

void TestPrefs::resetsMaxThreads_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("after");
    // Valid are 0 for automatic and 1 up to the thread count, here 8. 12 and -1 fall outside and
    // become 0, while 8 itself stays.
    QTest::newRow("above the thread count") << "12"
                                            << "0";
    QTest::newRow("the thread count") << "8"
                                      << "8";
    QTest::newRow("below 0") << "-1"
                             << "0";
}

void TestPrefs::resetsMaxThreads()
{
    QFETCH(QString, value);
    QFETCH(QString, after);
    TaroSettings().setValue(QStringLiteral("prefs/max.threads"), value);
    auto page = makePage(8);
    QCOMPARE(stored("prefs/max.threads"), after);
}

void TestPrefs::matchesStoredValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("selected");

    // Blanks do not count in the match: "CP 1252" finds the entry that is stored as "CP1252".
    QTest::newRow("encoding with a space") << "prefs/subtitle.encoding"
                                           << "CP 1252"
                                           << "sub_encoding"
                                           << "Latin";
    // Values the list does not know select the default entry, here the one stored as "*".
    QTest::newRow("unknown encoding") << "prefs/subtitle.encoding"
                                      << "UTF8"
                                      << "sub_encoding"
                                      << "System Encoding";
    QTest::newRow("scale 1") << "prefs/subtitle.scale"
                             << "1"
                             << "sub_scale"
                             << "100%";
    QTest::newRow("scale 0.8") << "prefs/subtitle.scale"
                               << "0.8"
                               << "sub_scale"
                               << "80%";
    QTest::newRow("scale unknown") << "prefs/subtitle.scale"
                                   << "3"
                                   << "sub_scale"
                                   << "100%";
    // The filter runs from -2 to 2 over five entries, so the index is the value plus 2: -1 is
    // entry 1, "High Speed". A 7 has no entry and shows "Balanced", which is 0.
    QTest::newRow("filter -1") << "prefs/video.filter"
                               << "-1"
                               << "video_filter"
                               << "High Speed";
    QTest::newRow("filter unknown") << "prefs/video.filter"
                                    << "7"
                                    << "video_filter"
                                    << "Balanced";
    QTest::newRow("threads 3") << "prefs/max.threads"
                               << "3"
                               << "max_threads"
                               << "3";
    QTest::newRow("language") << "prefs/display.language"
                              << "zh_TW"
                              << "locale"
                              << "Chinese (Traditional)";
}

void TestPrefs::matchesStoredValues()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, combo);
    QFETCH(QString, selected);

    // Made before the value is stored, so the constructor's defaults are already written and
    // cannot replace it. The control can then only have it from show(), which loads the settings
    // again.
    auto page = makePage(8);
    TaroSettings().setValue(key, value);
    page->show();
    QCOMPARE(child<QComboBox>(page.get(), combo.toLatin1().constData())->currentText(), selected);
    // Loading writes nothing back.
    QCOMPARE(TaroSettings().value(key).toString(), value);
}

void TestPrefs::showsServerSettings()
{
    auto page = makePage();
    // No server key is stored yet, so these are the values the page assumes when it finds none:
    // port 8888, keep awake off, PIN and port mapping on.
    page->show();
    QCOMPARE(child<QLineEdit>(page.get(), "edit_mode")->text(),
        QStringLiteral("Run as normal application"));
    QCOMPARE(child<QLineEdit>(page.get(), "edit_port")->text(), QStringLiteral("8888"));
    QVERIFY(!child<QCheckBox>(page.get(), "check_awake")->isChecked());
    QVERIFY(child<QCheckBox>(page.get(), "check_pin")->isChecked());
    QVERIFY(child<QCheckBox>(page.get(), "check_automap")->isChecked());

    {
        // Each value is the opposite of the default or differs from it, so a control that
        // refresh() leaves out is noticed.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), true);
        settings.setValue(QStringLiteral("server/port"), 9123);
        settings.setValue(QStringLiteral("server/awake.policy"), 1);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("prefs/no.bubble"), true);
    }
    page->refresh();
    QCOMPARE(
        child<QLineEdit>(page.get(), "edit_mode")->text(), QStringLiteral("Run as system service"));
    QCOMPARE(child<QLineEdit>(page.get(), "edit_port")->text(), QStringLiteral("9123"));
    QVERIFY(child<QCheckBox>(page.get(), "check_awake")->isChecked());
    QVERIFY(!child<QCheckBox>(page.get(), "check_pin")->isChecked());
    QVERIFY(child<QCheckBox>(page.get(), "check_no_bubble")->isChecked());

    // The autostart entry shows once init has read it.
    TaroSettings().setValue(QStringLiteral("server/as.service"), false);
    QVERIFY(setAutoStartEnabled(true));
    // A connection of this name was never opened, so init() gets one that is not connected and the
    // test needs no bus.
    page->init(QDBusConnection(QStringLiteral("none")));
    QCOMPARE(child<QLineEdit>(page.get(), "edit_mode")->text(),
        QStringLiteral("Run as normal application (auto start)"));
}

void TestPrefs::appliesPort_data()
{
    QTest::addColumn<QString>("text");
    // Whether the daemon runs as the superuser; ports below 1024 are the system's.
    QTest::addColumn<bool>("superuser");
    // The port stored and announced; 0: nothing is, and the box says why.
    QTest::addColumn<int>("emitted");
    QTest::addColumn<QString>("why");
    const QString range = QStringLiteral("The port must be a number from 1 to 65535.");
    const QString privileged = QStringLiteral(
        "Ports below 1024 need administrator rights, which the server does not run with. Choose "
        "a port from 1024 to 65535.");
    QTest::newRow("zero") << "0" << true << 0 << range;
    QTest::newRow("one") << "1" << true << 1 << QString();
    // The same text as in the row before, but refused: below 1024 the port's number is fine and
    // only the missing rights stand against it.
    QTest::newRow("one, not as superuser") << "1" << false << 0 << privileged;
    QTest::newRow("80, not as superuser") << "80" << false << 0 << privileged;
    QTest::newRow("80") << "80" << true << 80 << QString();
    QTest::newRow("1023, not as superuser") << "1023" << false << 0 << privileged;
    QTest::newRow("1023") << "1023" << true << 1023 << QString();
    QTest::newRow("1024, not as superuser") << "1024" << false << 1024 << QString();
    QTest::newRow("65535") << "65535" << false << 65535 << QString();
    QTest::newRow("65536") << "65536" << true << 0 << range;
    // The number would be 8888, but more than five characters are refused. "08888" below has five
    // and passes as 8888.
    QTest::newRow("six digits") << "008888" << true << 0 << range;
    QTest::newRow("not a number") << "abc" << true << 0 << range;
    QTest::newRow("letters after digits") << "8888a" << true << 0 << range;
    QTest::newRow("empty") << "" << true << 0 << range;
    QTest::newRow("spaces") << "   " << true << 0 << range;
    QTest::newRow("a blank inside") << "88 88" << true << 0 << range;
    // A sign is refused although a plain number conversion would take it, so only digits count.
    QTest::newRow("plus sign") << "+8888" << true << 0 << range;
    QTest::newRow("minus sign") << "-8888" << true << 0 << range;
    QTest::newRow("leading zero") << "08888" << false << 8888 << QString();
    // Blanks at the ends are cut off before the check; one between digits, as in "88 88" above,
    // makes the text invalid.
    QTest::newRow("blanks around") << " 9000 " << false << 9000 << QString();
    QTest::newRow("the stored port") << "8888" << false << 8888 << QString();
    QTest::newRow("a new port") << "9000" << false << 9000 << QString();
}

void TestPrefs::appliesPort()
{
    QFETCH(QString, text);
    QFETCH(bool, superuser);
    QFETCH(int, emitted);
    QFETCH(QString, why);
    // Replaces what the page would find out about this machine, so the rows give the same result
    // whoever runs the test.
    TaroPrefsPage::setPortFacts([superuser] { return superuser; }, [] { return 1024; });
    TaroSettings().setValue(QStringLiteral("server/port"), 8888);
    auto page = makePage();
    page->show();
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverPortChanged);
    // The page has loaded 8888 by now. With the key gone, finding it later proves a write, even in
    // the row that enters 8888 again.
    TaroSettings().remove(QStringLiteral("server/port"));
    auto *edit = child<QLineEdit>(page.get(), "edit_port");
    edit->setText(text);
    ModalDriver driver;
    child<QPushButton>(page.get(), "btn_change_port")->click();
    if (emitted == 0) {
        QCOMPARE(spy.count(), 0);
        QVERIFY(!TaroSettings().contains(QStringLiteral("server/port")));
        QCOMPARE(driver.boxes.size(), 1);
        QCOMPARE(driver.boxes.first().title, QStringLiteral("Server Port"));
        QCOMPARE(driver.boxes.first().text, why);
        // What was typed stays, to be mended.
        QCOMPARE(edit->text(), text);
    } else {
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy[0][0].toInt(), emitted);
        QCOMPARE(stored("server/port"), QString::number(emitted));
        QVERIFY(driver.boxes.isEmpty());
        // The field shows the number as stored, not as typed: " 9000 " turns into "9000" and
        // "08888" into "8888".
        QCOMPARE(edit->text(), QString::number(emitted));
    }
}

void TestPrefs::appliesControls_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("signal");

    // The awake policy is stored as a number but announced as a bool, so "1" here is matched by
    // "true" in the signal.
    QTest::newRow("awake") << "check_awake"
                           << "server/awake.policy"
                           << "1"
                           << "serverAwakeModeChanged";
    QTest::newRow("pin") << "check_pin"
                         << "server/use.pin"
                         << "false"
                         << "serverRegisterPINChanged";
    QTest::newRow("mapping") << "check_automap"
                             << "server/use.auto.map"
                             << "false"
                             << "serverAutoPortMappingChanged";
    QTest::newRow("minimized") << "check_start_minimized"
                               << "prefs/start.minimized"
                               << "true"
                               << "";
    QTest::newRow("bubble") << "check_no_bubble"
                            << "prefs/no.bubble"
                            << "true"
                            << "";
    // A name with a colon is a combo box and the index to choose. The scales start at 70%, so
    // index 1 is 80% and stored as 0.8.
    QTest::newRow("scale") << "sub_scale:1"
                           << "prefs/subtitle.scale"
                           << "0.8"
                           << "";
    QTest::newRow("encoding") << "sub_encoding:14"
                              << "prefs/subtitle.encoding"
                              << "CP1252"
                              << "";
    QTest::newRow("filter") << "video_filter:4"
                            << "prefs/video.filter"
                            << "2"
                            << "";
    // With 8 threads the list is Auto, 8, 7 and so on, so index 2 is 7.
    QTest::newRow("threads") << "max_threads:2"
                             << "prefs/max.threads"
                             << "7"
                             << "";
}

void TestPrefs::appliesControls()
{
    QFETCH(QString, control);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, signal);

    auto page = makePage(8);
    page->show();
    QList<QSignalSpy *> spies;
    // All server signals are watched in each row, so a control that announces something besides
    // its own change fails the test.
    const QStringList names { "serverStartupModeChanged", "serverAwakeModeChanged",
        "serverRegisterPINChanged", "serverAutoPortMappingChanged", "serverPortChanged" };
    std::vector<std::unique_ptr<QSignalSpy>> owned;
    QMap<QString, QSignalSpy *> byName;
    for (const QString &name : names) {
        const QMetaObject *meta = page->metaObject();
        // Starts at methodOffset(), which leaves out signals inherited from QWidget and QObject.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal
                && QString::fromLatin1(method.name()) == name) {
                // The leading "2" is what the SIGNAL() macro puts before a signature; QSignalSpy
                // expects it when it is given text.
                owned.push_back(std::make_unique<QSignalSpy>(
                    page.get(), QByteArray("2" + method.methodSignature()).constData()));
                byName[name] = owned.back().get();
            }
        }
    }
    // A signal not found would leave a null pointer in the map, which the loop at the end would
    // then use.
    QCOMPARE(byName.size(), names.size());

    const QStringList parts = control.split(QLatin1Char(':'));
    if (parts.size() == 2) {
        auto *box = child<QComboBox>(page.get(), parts[0].toLatin1().constData());
        const int idx = parts[1].toInt();
        // setCurrentIndex() does not emit activated(), which stands for a choice made by the user,
        // so the signal is sent by hand after it.
        box->setCurrentIndex(idx);
        Q_EMIT box->activated(idx);
    } else {
        child<QCheckBox>(page.get(), parts[0].toLatin1().constData())->click();
    }
    QCOMPARE(TaroSettings().value(key).toString(), value);
    for (const QString &name : names) {
        // Exactly one signal for a server setting and none for those of the manager, whose rows
        // leave the name empty.
        QCOMPARE(byName[name]->count(), name == signal ? 1 : 0);
        if (name == signal)
            QCOMPARE(byName[name]->at(0).at(0).toString(), value == "1" ? "true" : value);
    }
}

void TestPrefs::keepsControlWhoseChangeIsNotStored_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("signal");
    QTest::newRow("PIN registration") << "check_pin"
                                      << "server/use.pin"
                                      << "serverRegisterPINChanged";
    QTest::newRow("port mapping") << "check_automap"
                                  << "server/use.auto.map"
                                  << "serverAutoPortMappingChanged";
    QTest::newRow("keep awake") << "check_awake"
                                << "server/awake.policy"
                                << "serverAwakeModeChanged";
    QTest::newRow("start minimized") << "check_start_minimized"
                                     << "prefs/start.minimized"
                                     << "";
}

void TestPrefs::keepsControlWhoseChangeIsNotStored()
{
    QFETCH(QString, control);
    QFETCH(QString, key);
    QFETCH(QString, signal);

    // The data folder on a disk of the test's own, full to the last byte.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    TaroSmallDisk disk;
    // Mounted before anything is stored, so the settings file lies on the small disk of 1 MiB from
    // the start.
    QCOMPARE(disk.mount(dataFolder(), 1024 * 1024), QString());
    {
        TaroSettings settings;
        // All controls of the rows start as off, so one click asks for on and a control put back
        // is seen as off.
        for (const char *off : { "server/use.pin", "server/use.auto.map", "prefs/start.minimized" })
            settings.setValue(QLatin1String(off), false);
        settings.setValue(QStringLiteral("server/awake.policy"), 0);
        QVERIFY(settings.writeThrough());
    }
    // Made while there is still room, because the constructor writes the defaults that are
    // missing.
    auto page = makePage(8);
    page->show();
    // The whole file is kept to compare it byte by byte: a failed write may neither shorten it nor
    // leave half of the new content.
    const QByteArray before = [] {
        QFile file(TaroSettings::filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    auto *box = child<QCheckBox>(page.get(), control.toLatin1().constData());
    QVERIFY(!box->isChecked());
    std::unique_ptr<QSignalSpy> spy;
    if (!signal.isEmpty())
        spy.reset(new QSignalSpy(page.get(), QByteArray("2" + signal.toLatin1() + "(bool)")));
    // Comes last in the preparation, so the click below is the first write to meet a full disk.
    QCOMPARE(disk.fill(), QString());

    ModalDriver driver;
    box->click();
    // Said, and the control shows what is stored; nothing is announced.
    QTRY_COMPARE(driver.boxes.size(), 1);
    QCOMPARE(driver.boxes.first().title, QStringLiteral("Not Stored"));
    QVERIFY2(driver.boxes.first().text.contains(QStringLiteral("No space left on device")),
        qPrintable(driver.boxes.first().text));
    QVERIFY(!box->isChecked());
    if (spy)
        QCOMPARE(spy->count(), 0);
    QFile file(TaroSettings::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    // The switches read back as "false" and the awake policy as 0; either way the old value has to
    // be what a reader gets.
    QVERIFY(TaroSettings().value(key).toString() == QStringLiteral("false")
        || TaroSettings().value(key).toInt() == 0);
    // The order counts: the page goes first, then the disk gets room again, then the settings are
    // written out, and only then is the folder they lie in unmounted.
    page.reset();
    QCOMPARE(disk.release(), QString());
    QVERIFY(TaroSettings().writeThrough());
    QCOMPARE(disk.unmount(), QString());
}

void TestPrefs::appliesCurrentItemAgain()
{
    auto page = makePage(8);
    page->show();
    auto *encoding = child<QComboBox>(page.get(), "sub_encoding");
    // Without the key, its return proves that choosing the entry already shown is written too and
    // not skipped as no change.
    TaroSettings().remove(QStringLiteral("prefs/subtitle.encoding"));
    Q_EMIT encoding->activated(encoding->currentIndex());
    QCOMPARE(stored("prefs/subtitle.encoding"), QStringLiteral("*"));

    auto *awake = child<QCheckBox>(page.get(), "check_awake");
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverAwakeModeChanged);
    // Sends the signal without touching the box. Each click has to be stored and announced, even
    // if the value is the same as before, so two of them make two signals.
    Q_EMIT awake->clicked(false);
    Q_EMIT awake->clicked(false);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(stored("server/awake.policy"), QStringLiteral("0"));

    // A font the machine has is written under its family name.
    auto *font = child<QFontComboBox>(page.get(), "sub_font");
    QVERIFY(font->count() > 0);
    // The handler has to go by the index in the signal: the entry shown need not be the first one.
    Q_EMIT font->activated(0);
    QCOMPARE(stored("prefs/subtitle.font"), font->itemText(0));
}

void TestPrefs::noticesLanguageChange()
{
    auto page = makePage();
    page->show();
    auto *locale = child<QComboBox>(page.get(), "locale");
    QCOMPARE(locale->currentText(), QStringLiteral("System Language"));
    ModalDriver driver;
    // The language already chosen is written and noticed again.
    for (int idx : { 0, 6 }) {
        // Index 0 is the system language, shown already, and 6 is stored as "ru". The notice
        // blocks inside activated() until the driver closes it, so both boxes are recorded when
        // the loop ends.
        locale->setCurrentIndex(idx);
        Q_EMIT locale->activated(idx);
    }
    QCOMPARE(stored("prefs/display.language"), QStringLiteral("ru"));
    QCOMPARE(driver.boxes.size(), 2);
    for (const Box &box : driver.boxes) {
        QCOMPARE(box.title, QStringLiteral("Display Language"));
        QCOMPARE(box.text,
            QStringLiteral("The application must be restarted for this change to take effect."));
    }
}

void TestPrefs::changesAutoStartOnly_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("autoStart");
    QTest::addColumn<QString>("modeText");
    // The columns are service mode, the autostart wanted and the text shown after it. In service
    // mode the text does not mention autostart.
    QTest::newRow("on") << false << true << "Run as normal application (auto start)";
    QTest::newRow("off") << false << false << "Run as normal application";
    QTest::newRow("on in service mode") << true << true << "Run as system service";
}

void TestPrefs::changesAutoStartOnly()
{
    QFETCH(bool, service);
    QFETCH(bool, autoStart);
    QFETCH(QString, modeText);

    TaroSettings().setValue(QStringLiteral("server/as.service"), service);
    // Starts from the opposite of what the row wants, so one click on the check box leads there.
    // init() then has to read this state before the form can show it.
    setAutoStartEnabled(!autoStart);
    auto page = makePage();
    page->show();
    page->init(QDBusConnection(QStringLiteral("none")));
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverStartupModeChanged);
    // A failing check inside the lambda could not leave the test function, so what the form showed
    // is kept here and checked after it has closed.
    bool shown = false;
    // Runs while the click on the change button is still waiting in the form. A window of another
    // kind gives false, and the driver goes on looking.
    ModalDriver driver([&](QWidget *modal) {
        auto *form = qobject_cast<TaroServiceForm *>(modal);
        if (!form)
            return false;
        shown = form->autoStart() == !autoStart && form->isService() == service;
        child<QCheckBox>(form, "check_auto_start")->click();
        child<QPushButton>(form, "btn_ok")->click();
        return true;
    });
    child<QPushButton>(page.get(), "btn_change_mode")->click();
    QVERIFY(shown);
    QCOMPARE(isAutoStartEnabled(), autoStart);
    // Only the autostart entry changed. Mode and account are the same, so there is nothing to
    // announce.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(child<QLineEdit>(page.get(), "edit_mode")->text(), modeText);
}

void TestPrefs::cancelChangesNothing()
{
    TaroSettings().setValue(
        QStringLiteral("server/as.service.user"), QStringLiteral("LocalSystem"));
    auto page = makePage();
    page->show();
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverStartupModeChanged);
    // Holds a text the form would not show, so an empty result means that the form was read and
    // not that the lambda never ran.
    QString shownUser = QStringLiteral("unset");
    ModalDriver driver([&](QWidget *modal) {
        auto *form = qobject_cast<TaroServiceForm *>(modal);
        if (!form)
            return false;
        shownUser = form->userName();
        // Changes both autostart and mode before cancelling, since either could be applied by
        // mistake as soon as it is clicked.
        child<QCheckBox>(form, "check_auto_start")->click();
        child<QRadioButton>(form, "select_as_service")->click();
        child<QPushButton>(form, "btn_cancel")->click();
        return true;
    });
    child<QPushButton>(page.get(), "btn_change_mode")->click();
    QCOMPARE(shownUser, QString());
    QVERIFY(!isAutoStartEnabled());
    QCOMPARE(spy.count(), 0);
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    QCOMPARE(child<QLineEdit>(page.get(), "edit_mode")->text(),
        QStringLiteral("Run as normal application"));
}

void TestPrefs::announcesModeChange()
{
    auto page = makePage();
    page->show();
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverStartupModeChanged);
    ModalDriver driver([&](QWidget *modal) {
        auto *form = qobject_cast<TaroServiceForm *>(modal);
        if (!form)
            return false;
        child<QRadioButton>(form, "select_as_service")->click();
        child<QLineEdit>(form, "edit_user")->setText(QStringLiteral("nobody"));
        child<QPushButton>(form, "btn_ok")->click();
        return true;
    });
    child<QPushButton>(page.get(), "btn_change_mode")->click();
    QCOMPARE(spy.count(), 1);
    // The arguments are service mode, account and password. The form asks for no password, so the
    // last one is empty.
    QCOMPARE(spy[0][0].toBool(), true);
    QCOMPARE(spy[0][1].toString(), QStringLiteral("nobody"));
    QCOMPARE(spy[0][2].toString(), QString());
    // The page cannot know yet whether the change succeeds, so it shows this text instead of a
    // mode.
    QCOMPARE(
        child<QLineEdit>(page.get(), "edit_mode")->text(), QStringLiteral("Restart Server..."));
    // The page stores no mode; the change itself does.
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service")));
    QVERIFY(!TaroSettings().contains(QStringLiteral("server/as.service.user")));
}

void TestPrefs::announcesAccountChange_data()
{
    QTest::addColumn<QString>("storedUser");
    QTest::addColumn<QString>("typedUser");
    QTest::addColumn<bool>("announced");
    QTest::newRow("same account") << "daemon"
                                  << "daemon" << false;
    // An empty name and "LocalSystem" mean the same account, so going from one to the other in
    // either direction is no change.
    QTest::newRow("system account shown empty") << "LocalSystem"
                                                << "" << false;
    QTest::newRow("system account typed") << ""
                                          << "LocalSystem" << false;
    QTest::newRow("another account") << "daemon"
                                     << "nobody" << true;
    QTest::newRow("named after system") << ""
                                        << "nobody" << true;
}

void TestPrefs::announcesAccountChange()
{
    QFETCH(QString, storedUser);
    QFETCH(QString, typedUser);
    QFETCH(bool, announced);
    {
        // Service mode is on before the page is made and stays on in the form, so only the account
        // can cause the signal.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/as.service"), true);
        settings.setValue(QStringLiteral("server/as.service.user"), storedUser);
    }
    auto page = makePage();
    page->show();
    QSignalSpy spy(page.get(), &TaroPrefsPage::serverStartupModeChanged);
    ModalDriver driver([&](QWidget *modal) {
        auto *form = qobject_cast<TaroServiceForm *>(modal);
        if (!form)
            return false;
        child<QLineEdit>(form, "edit_user")->setText(typedUser);
        child<QPushButton>(form, "btn_ok")->click();
        return true;
    });
    child<QPushButton>(page.get(), "btn_change_mode")->click();
    QCOMPARE(spy.count(), announced ? 1 : 0);
    if (announced) {
        QCOMPARE(spy[0][0].toBool(), true);
        QCOMPARE(spy[0][1].toString(), typedUser);
    }
}

namespace {

// Notches of a mouse wheel (down) over the middle of `target`, delivered as the window system
// would.
bool turnWheel(QWidget *target, int notches)
{
    // The middle of the widget is given in its own coordinates and on the screen, as a wheel event
    // needs both. Turning down is negative, 120 units to a notch.
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(local, target->mapToGlobal(local.toPoint()), QPoint(),
        QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Spontaneous, as from the window system: only those travel on to the parents.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // Calls notify() itself, because sendEvent() would clear the spontaneous mark again and the
    // event would end at the target instead of reaching the scroll area.
    QApplication::instance()->notify(target, &event);
    return event.isAccepted();
}

// The raw bytes of the settings file, to show that nothing at all was written; empty if the file
// cannot be opened.
QByteArray settingsFile()
{
    QFile file(TaroSettings::filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestPrefs::wheelScrollsPastUnfocusedControl_data()
{
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("key");
    // These rows have no key and check the wheel over a control without focus. The two after them
    // name the key that is written once the control has been clicked.
    for (const char *name :
        { "sub_font", "sub_scale", "sub_encoding", "video_filter", "max_threads", "locale" })
        QTest::newRow(name) << name << "";
    QTest::newRow("sub_encoding, picked") << "sub_encoding"
                                          << "prefs/subtitle.encoding";
    QTest::newRow("video_filter, picked") << "video_filter"
                                          << "prefs/video.filter";
}

void TestPrefs::wheelScrollsPastUnfocusedControl()
{
    QFETCH(QString, combo);
    QFETCH(QString, key);
    auto page = makePage(8);
    // Shorter than its rows, so there is something to scroll.
    page->resize(520, 160);
    page->show();
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get()));
    auto *box = child<QComboBox>(page.get(), combo.toLatin1().constData());
    auto *scroll = page->findChild<QScrollArea *>();
    QVERIFY(box && scroll);
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // Bring the control into view, then start from the top of the page again.
    scroll->ensureWidgetVisible(box);
    const int index = box->currentIndex();
    // One notch down selects the next entry, so there has to be one; otherwise an unchanged index
    // would prove nothing.
    QVERIFY(index >= 0 && index + 1 < box->count());
    scroll->verticalScrollBar()->setValue(0);
    // With margins of 0 it scrolls just as far as the control needs, which leaves the page some
    // way to go down when the wheel turns.
    scroll->ensureWidgetVisible(box, 0, 0);
    const int before = scroll->verticalScrollBar()->value();
    const QByteArray file = settingsFile();
    QSignalSpy activated(box, QOverload<int>::of(&QComboBox::activated));

    // The control has to leave the event to its parents: its index, its signals and the file stay
    // as they were, and the page moves instead.
    if (key.isEmpty()) {
        // Scrolling down the page across the control changes nothing.
        QVERIFY(!box->hasFocus());
        turnWheel(box, 1);
        QCOMPARE(box->currentIndex(), index);
        QCOMPARE(activated.count(), 0);
        QCOMPARE(settingsFile(), file);
        QVERIFY2(scroll->verticalScrollBar()->value() > before,
            qPrintable(
                QStringLiteral("%1 -> %2").arg(before).arg(scroll->verticalScrollBar()->value())));
        return;
    }
    // Once the user picked the control, its wheel chooses and the choice is stored.
    QCOMPARE(box->focusPolicy(), Qt::StrongFocus);
    QTest::mouseClick(box, Qt::LeftButton);
    // The click opens the list, and an open list would take the wheel for itself.
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
    QTRY_VERIFY(box->hasFocus());
    QCOMPARE(box->currentIndex(), index);
    turnWheel(box, 1);
    QCOMPARE(box->currentIndex(), index + 1);
    QCOMPARE(activated.count(), 1);
    // The stored text is the entry's data, not the name shown. For the filter this goes from index
    // 2 to 3.
    QCOMPARE(stored(key.toLatin1().constData()), box->itemData(index + 1).toString());
}

void TestPrefs::showsEveryControlInWindow()
{
    // The manager's own window at its own size, with the fonts the machine set-up installs.
    TaroPrefsPage::setProcessorFacts([] { return 8; }, [] { return 3000; });
    TaroAppFacts facts;
    // Both checks are an hour away, the daemon program does not exist and the balloon does
    // nothing, so the window stays as it is while it is measured.
    facts.fastCheckMsec = 3600000;
    facts.slowCheckMsec = 3600000;
    facts.daemonProgram = m_config.filePath(QStringLiteral("no-daemon"));
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    TaroApp window(facts);
    window.showPrefsPage();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(600, 440));
    QCOMPARE(window.form()->pages->currentWidget(), window.form()->page_prefs);
    QWidget *shown = window.form()->page_prefs;
    auto *scroll = shown->findChild<QScrollArea *>();
    QVERIFY(scroll);
    // A maximum of 0 means the page fits without scrolling. The layout may need further events
    // after the window is shown, so this is tried repeatedly.
    QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0);
    const QRect visible(QPoint(0, 0), scroll->viewport()->size());
    // The fields of the three groups start at one line.
    const auto left = [&](const char *name) {
        return child<QWidget>(shown, name)->mapTo(scroll->viewport(), QPoint(0, 0)).x();
    };
    QCOMPARE(left("sub_encoding"), left("edit_mode"));
    QCOMPARE(left("locale"), left("edit_mode"));
    // Also with room to spare (a larger window, or smaller fonts): it goes to the fields.
    const int before = left("edit_mode");
    // The 200 units gained have to widen the fields and not the labels, so the left edges stay
    // where they were.
    window.resize(800, 440);
    QTRY_COMPARE(window.width(), 800);
    QTRY_VERIFY(child<QWidget>(shown, "sub_encoding")->width() > 300);
    QCOMPARE(left("edit_mode"), before);
    QCOMPARE(left("sub_encoding"), before);
    QCOMPARE(left("locale"), before);
    // Back to the first size, as the checks below are about the window as it opens.
    window.resize(600, 440);
    QTRY_COMPARE(window.width(), 600);
    for (const char *name : { "label_mode", "edit_mode", "btn_change_mode", "label_port",
             "edit_port", "btn_change_port", "check_awake", "check_pin", "check_automap",
             "label_font", "sub_font", "sub_scale", "label_encoding", "sub_encoding",
             "label_video_filter", "video_filter", "label_max_threads", "max_threads",
             "label_locale", "locale", "check_start_minimized", "check_no_bubble" }) {
        auto *control = child<QWidget>(shown, name);
        QVERIFY(control);
        QVERIFY2(control->isVisible(), name);
        // Taken in viewport coordinates like `visible`. contains() wants the whole rectangle
        // inside, so a control cut at an edge fails as well.
        const QRect place(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
        QVERIFY2(visible.contains(place),
            qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 outside %6x%7")
                           .arg(QLatin1String(name))
                           .arg(place.x())
                           .arg(place.y())
                           .arg(place.width())
                           .arg(place.height())
                           .arg(visible.width())
                           .arg(visible.height())));
        // Nothing is cut: each control has at least the room it asks for.
        QVERIFY2(control->height() >= control->minimumSizeHint().height(), name);
        // Width is checked only where a text would be cut; combo boxes and line edits may be
        // narrower than their content.
        if (qobject_cast<QCheckBox *>(control) || qobject_cast<QLabel *>(control))
            QVERIFY2(control->width() >= control->minimumSizeHint().width(), name);
        // A button needs more than the bare width of its text, as its frame takes room too.
        if (auto *button = qobject_cast<QPushButton *>(control))
            QVERIFY2(
                button->width() > button->fontMetrics().horizontalAdvance(button->text()), name);
    }
}

TARO_TEST_MAIN_IMPL(QApplication, TestPrefs)
#include "tst_prefs.moc"

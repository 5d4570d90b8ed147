/*
 * Runs one set of page and dialog tests for the kind of registry a RegistryKind describes; the
 * kind supplies the D-Bus method names, widget names, sample values and factories, so the tests
 * themselves name no concrete page. Three links serve them: a real daemon for whole round trips, a
 * dead link for an unreachable server, and a scripted fake that logs its calls and can withhold a
 * reply. The links last for the whole run, while init empties the real registries and builds a new
 * page for each row. Steps inside a dialog are queued on the watcher before the click that opens
 * it.
 */
#include "registrytests.h"

#include <QDir>
#include <QTimer>

namespace {

// A withheld call of the fake fails after this; the fake answers every other call at once.
const int kNoReplyMs = 4000;
// How long a page may take to come up enabled and a dialog to be read, and an answer may
// take: more than a withheld call takes to fail.
const int kPageWaitMs = 5000;
// Gives 12000 ms, so a page or dialog that has to sit out two withheld calls in a row (8000 ms)
// still counts as answered.
const int kAnswerWaitMs = 3 * kNoReplyMs;
// Room for the daemon's settings and database, filled by the test that needs it full.
const qint64 kDataDiskBytes = 8 * 1024 * 1024;

} // namespace

// QtDBus finds connections by name in one table for the whole process, so the fake's link takes a
// suffix to keep it apart from the name handed to the real daemon.
RegistryTests::RegistryTests(const RegistryKind &kind)
    : m_kind(kind)
    , m_daemon(kind.connection)
    , m_fakeConnection(QLatin1String(kind.connection) + QStringLiteral("-fake"))
{
}

RegistryTests::~RegistryTests() = default;

// The order matters: the small disk is mounted before the daemon starts, so the daemon writes to
// it from its first file on, and the proxies need the link of a running daemon. setUpCase comes
// last and can use every proxy.
void RegistryTests::initTestCase()
{
    QVERIFY(m_media.isValid());
    // The daemon's data folder on a disk of the test's own, which one test fills.
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    // The disk helpers report by text: an empty one means done, any other is the reason and is
    // printed with the failure.
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
    QCOMPARE(m_disk.mount(dataFolder(), kDataDiskBytes), QString());
    QVERIFY(m_daemon.start());
    connectProxies();
    // Nothing listens at this path in the test's own folder, so the link is down from the start.
    // Tests later fetch it by the name "dead" to give a page a server it can't reach.
    const QDBusConnection dead = QDBusConnection::connectToPeer(
        QStringLiteral("unix:path=") + m_media.filePath(QStringLiteral("no-daemon")),
        QStringLiteral("dead"));
    QVERIFY(!dead.isConnected());
    m_deadFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), dead));
    m_deadUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), dead));
    QVERIFY(m_fake.start(m_media.path()));
    const QDBusConnection fake = m_fake.connect(m_fakeConnection);
    QVERIFY(fake.isConnected());
    m_fakeFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), fake));
    m_fakeUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), fake));
    // Without this a withheld call would run into the D-Bus default of about 25 seconds, longer
    // than the 12000 ms that settled waits.
    m_fakeFiles->setTimeout(kNoReplyMs);
    m_fakeUsers->setTimeout(kNoReplyMs);
    setUpCase();
}

// tearDownCase goes first, while the proxies still work. The proxies go before the links, because
// disconnectFromPeer only drops the name: a peer link stays open as long as an object still refers
// to it.
void RegistryTests::cleanupTestCase()
{
    tearDownCase();
    for (FilesProxy *proxy : { &m_files, &m_deadFiles, &m_fakeFiles })
        proxy->reset();
    for (UsersProxy *proxy : { &m_users, &m_deadUsers, &m_fakeUsers })
        proxy->reset();
    QDBusConnection::disconnectFromPeer(QStringLiteral("dead"));
    QDBusConnection::disconnectFromPeer(m_fakeConnection);
    m_fake.stop();
    m_daemon.stop();
}

// QtTest calls this before every data row, not just once per test function, so no row sees the
// records or the page of the one before.
void RegistryTests::init()
{
    newPage();
    setUpRow();
}

void RegistryTests::newPage()
{
    // The daemon lives on between tests, so records left by an earlier one would show up as extra
    // rows. Both registries are emptied, whichever kind is being tested.
    const QDBusReply<QStringList> names = m_files->listBindings();
    QVERIFY(names.isValid());
    for (const QString &name : names.value())
        QVERIFY(m_files->removeBinding(name).value());
    QStringList users;
    QStringList comments;
    // The lists come back through the two reference arguments; the reply itself only tells whether
    // the call worked.
    QVERIFY(m_users->listUsersInfo(users, comments).isValid());
    for (const QString &name : users)
        QVERIFY(m_users->removeUser(name).value());
    m_fake.reset();
    // The old page goes before its window is replaced below. The window would otherwise delete the
    // page as its child, and m_page would then delete it a second time.
    m_page.reset();
    m_watcher.reset(new ModalWatcher);
    m_window.reset(new QWidget);
    m_window->resize(700, 500);
    m_page.reset(m_kind.newPage(m_window.get()));
    m_page->resize(700, 500);
}

// Runs after a failed row too. The page goes before the window that is its parent, for the same
// reason as in newPage.
void RegistryTests::cleanup()
{
    m_page.reset();
    m_window.reset();
    m_watcher.reset();
}

// Also needed after a test has restarted the daemon: a proxy stays on the connection it was made
// with, and would go on calling the stopped one.
void RegistryTests::connectProxies()
{
    const QDBusConnection conn = m_daemon.connection();
    // A peer link has no bus to hand out service names, so the service is left empty and the
    // object path alone picks the registry.
    m_files.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn));
    m_users.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn));
}

// Asks the daemon directly and not the page. A failed call gives false just as a missing record
// does, so only true is firm evidence.
bool RegistryTests::daemonHas(const QString &name)
{
    const QDBusReply<bool> has = QLatin1String(m_kind.path) == QLatin1String("/files")
        ? QDBusReply<bool>(m_files->hasBinding(name))
        : QDBusReply<bool>(m_users->hasUser(name));
    return has.isValid() && has.value();
}

// Goes straight to the daemon, so a page already shown knows nothing of the record until it
// refreshes; call it before showPage to have the row there. False covers both a refusal and a
// failed call.
bool RegistryTests::createRecord(const QString &name)
{
    QDBusReply<bool> created;
    if (QLatin1String(m_kind.path) == QLatin1String("/files")) {
        QDir().mkpath(media(name));
        created = m_files->createBinding(
            name, QStringLiteral("video"), media(name), true, QStringList());
    } else {
        created = m_users->createUserAccess(name, QStringLiteral("pw"), QString(), QStringList());
    }
    return created.isValid() && created.value();
}

// Removes the record without telling the page or an open dialog, which go on showing it. Tests use
// this to make the daemon refuse the next removal of the same name.
bool RegistryTests::removeBehind(const QString &name)
{
    // The two proxies are different classes, so the cast gives both branches their common base
    // type; the method is then called by the name the kind supplies.
    QDBusAbstractInterface *registry = QLatin1String(m_kind.path) == QLatin1String("/files")
        ? static_cast<QDBusAbstractInterface *>(m_files.data())
        : m_users.data();
    const QDBusReply<bool> removed = registry->call(m_kind.remove, name);
    return removed.isValid() && removed.value();
}

// Being enabled does not yet mean that the rows are there, so after up to 5000 ms for that,
// settled waits for the page's outstanding calls as well.
bool RegistryTests::showPage()
{
    m_page->init(m_daemon.connection());
    m_window->show();
    return QTest::qWaitFor([this] { return m_page->isEnabled(); }, kPageWaitMs) && settled();
}

// qWaitFor keeps the event loop running, so replies are delivered and handled during the wait.
// False means the page was still waiting after 12000 ms.
bool RegistryTests::settled()
{
    return QTest::qWaitFor([this] { return !m_page->waitsForDaemon(); }, kAnswerWaitMs);
}

bool RegistryTests::showLoaded(TaroRegistryForm &form)
{
    form.show();
    return settled(form);
}

bool RegistryTests::settled(const TaroRegistryForm &form)
{
    return QTest::qWaitFor([&form] { return !form.isWaiting(); }, kAnswerWaitMs);
}

// Only puts the page on the fake and shows it, without waiting for it to be enabled or filled;
// showFakePage adds both waits.
bool RegistryTests::putPageOnFake()
{
    return showPageOnFake(m_page.get(), m_window.get(), qPrintable(m_fakeConnection), kNoReplyMs);
}

bool RegistryTests::showFakePage()
{
    return putPageOnFake() && QTest::qWaitFor([this] { return m_page->isEnabled(); }, kPageWaitMs)
        && settled();
}

// Call it before a page or dialog opens on the fake, as they send these calls while opening. An
// empty readBack marks a kind whose page gets its rows from listRecords alone, so no read is
// scripted for it.
void RegistryTests::scriptFake()
{
    m_fake.answer(m_kind.load, m_kind.loaded);
    m_fake.answer(m_kind.list, m_kind.listed);
    m_fake.answer(m_kind.listRecords, m_kind.records);
    if (!m_kind.readBack.isEmpty())
        m_fake.answer(m_kind.read, m_kind.readBack);
}

// Clears the log at the end, so a later comparison of the calls holds only what the test itself
// set off and not the page's own loading.
void RegistryTests::showFakeRecord()
{
    QVERIFY(showFakePage());
    QCOMPARE(column(0), QStringList { m_kind.record });
    QCOMPARE(column(1), QStringList { m_kind.detail });
    m_fake.clearCalls();
}

QTableWidget *RegistryTests::pageTable()
{
    return child<QTableWidget>(m_page.get(), m_kind.table);
}

// A cell without an item gives an empty text, so the list is as long as the table and an index in
// it is a row number.
QStringList RegistryTests::column(int index)
{
    QStringList texts;
    QTableWidget *table = pageTable();
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, index) ? table->item(row, index)->text() : QString());
    return texts;
}

void RegistryTests::doubleClickRow(int row)
{
    QTableWidget *table = pageTable();
    const QRect rect = table->visualItemRect(table->item(row, 1));
    // A double-click opens only the item the press went to.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    // The page may call the daemon again once the dialog has closed, for instance to read a
    // renamed record, so the table is not final before this.
    QVERIFY(settled());
}

// The row has to be made current first: the Remove button is disabled without a selection, and
// click() on a disabled button does nothing.
void RegistryTests::removeFromPage(int row)
{
    pageTable()->setCurrentCell(row, 0);
    child<QPushButton>(m_page.get(), m_kind.removeButton)->click();
    QVERIFY(settled());
}

void RegistryTests::addFromPage()
{
    child<QPushButton>(m_page.get(), m_kind.addButton)->click();
    QVERIFY(settled());
}

// The script is queued before the double-click, since the dialog opens and has to be answered
// while doubleClickRow is still running.
void RegistryTests::removeFromDialog(int row)
{
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_remove")->click(); };
    doubleClickRow(row);
}

// Needs a page on which no row is selected yet: it checks that Remove is disabled before selectRow
// and enabled after it. Leaves that row selected.
void RegistryTests::checkPageLook(const QString &detailHeader, int row)
{
    QTableWidget *table = pageTable();
    for (int i = 0; i < table->rowCount(); ++i) {
        QVERIFY(!table->item(i, 0)->icon().isNull());
        QVERIFY(table->item(i, 1)->icon().isNull());
    }
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), detailHeader);
    auto *remove = child<QPushButton>(m_page.get(), m_kind.removeButton);
    QCOMPARE(remove->text(), QStringLiteral("Remove"));
    QCOMPARE(child<QPushButton>(m_page.get(), m_kind.addButton)->text(), QStringLiteral("Add"));
    QVERIFY(!remove->isEnabled());
    table->selectRow(row);
    QVERIFY(remove->isEnabled());
}

// The rows below stream their values in this order. An empty record stands for the dialog of a new
// one, and a result of -1 for a dialog that must stay open; any other result is the code it must
// end with.
void RegistryTests::addMessageColumns()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("dead");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
}

// The closing 0 is QDialog::Rejected, the result expected of a dialog that ends without having
// shown a record.
void RegistryTests::addNoDaemonRows(const char *kind, const QString &record)
{
    // Nothing to show: the dialog says the server is not reached, and ends.
    QTest::addRow("daemon gone, new %s", kind)
        << QString() << true << "" << kUnreachableTitle << kUnreachableText << 0;
    QTest::addRow("daemon gone, %s", kind)
        << record << true << "" << kUnreachableTitle << kUnreachableText << 0;
}

void RegistryTests::addRefusalRows(const QString &record, const QString &taken)
{
    QTest::newRow("duplicated name") << QString() << false << QStringLiteral("add ") + taken
                                     << "Duplicated Name" << m_kind.duplicated.arg(taken) << -1;
    QTest::newRow("rename to a taken name")
        << record << false << QStringLiteral("rename to ") + taken << "Rename Failed"
        << m_kind.renameFailed.arg(taken) << -1;
    // The record is gone all the same: the dialog ends as removed, for its row to go.
    QTest::newRow("removed behind the dialog")
        << record << false << "remove twice"
        << "Remove Failed" << m_kind.removeFailed.arg(record) << int(TaroRegistryForm::Removed);
}

// QFETCH finds a column by the variable's name and checks its type, so these declarations must
// match addMessageColumns in both.
MessageCase RegistryTests::fetchMessageCase()
{
    QFETCH(QString, record);
    QFETCH(bool, dead);
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, result);
    return { record, dead, action, title, text, result };
}

// Carries out the action text of a row: "rename to Foo" loses its first 10 characters and leaves
// "Foo" for the name field. An "add ..." action matches neither branch, so the calling test has to
// fill in that dialog itself.
void RegistryTests::refuse(QDialog &form, const QString &action)
{
    const QLatin1String renameTo("rename to ");
    if (action.startsWith(renameTo)) {
        child<QLineEdit>(&form, "edit_name")->setText(action.mid(renameTo.size()));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("remove twice")) {
        // The first removal goes past the dialog and succeeds; the click below is the second one,
        // which the daemon refuses.
        QVERIFY(removeBehind(m_kind.record));
        child<QPushButton>(&form, "btn_remove")->click();
    }
}

// The reply comes through the event loop, so the box is waited for. For a negative result the 50
// ms give a dialog that wrongly closes the time to do so before it is checked.
void RegistryTests::checkMessage(QDialog &form, const MessageCase &message)
{
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(message.title, message.text) });
    if (message.result < 0) {
        QTest::qWait(50);
        QVERIFY(form.isVisible());
    } else {
        QTRY_VERIFY(!form.isVisible());
        QCOMPARE(form.result(), message.result);
    }
}

void RegistryTests::addAddedRowColumns()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QVariantList>("loaded");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("details");
}

// Adds a second record to a page that already shows one, with the page's read of the new record
// either answered or withheld. `fill` enters the record, and `calls` is the exact log expected
// from the Add click on.
void RegistryTests::checkAddedRow(
    const std::function<void(QDialog *)> &fill, const QStringList &calls)
{
    QFETCH(bool, answered);
    QFETCH(QVariantList, loaded);
    QFETCH(QStringList, names);
    QFETCH(QStringList, details);
    scriptFake();
    showFakeRecord();
    // The read is scripted anew only after the page has loaded, so the first row keeps its own
    // answer and just the read after the add gets `loaded` or no reply.
    m_fake.answer(m_kind.create, { true });
    if (answered)
        m_fake.answer(m_kind.read, loaded);
    else
        m_fake.withhold(m_kind.read);

    m_watcher->scripts << [fill](QDialog *form) {
        fill(form);
        child<QPushButton>(form, "btn_ok")->click();
    };
    addFromPage();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QCOMPARE(m_fake.calls(), calls);
    QCOMPARE(column(0), names);
    QCOMPARE(column(1), details);
    // An answered read makes the new row, index 1, the current one; without an answer no row is
    // current. Neither case may bring up a box, since the create itself succeeded.
    QCOMPARE(pageTable()->currentRow(), answered ? 1 : -1);
    QVERIFY(m_watcher->boxes.isEmpty());
}

void RegistryTests::staysDisabledWithoutDaemon()
{
    m_window->show();
    QVERIFY(!m_page->isEnabled());
    // Looks up the link that initTestCase left broken. The page must be disabled both before init
    // and after being given a link that is down.
    m_page->init(QDBusConnection(QStringLiteral("dead")));
    QVERIFY(!m_page->isEnabled());
}

void RegistryTests::retriesOnlyUpdateAfterRename_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("update answers false") << true;
    QTest::newRow("update answers nothing") << false;
}

// Saving takes two calls, a rename and then an update. When only the second fails, the dialog must
// take over the new name at once: a retry that renamed again would ask for a name the daemon no
// longer has.
void RegistryTests::retriesOnlyUpdateAfterRename()
{
    // The fake renames the record and refuses, or leaves unanswered, the update after it.
    QFETCH(bool, answered);
    scriptFake();
    m_fake.answer(m_kind.rename, { true });
    if (answered)
        m_fake.answer(m_kind.update, { false });
    else
        m_fake.withhold(m_kind.update);
    const QString update = m_kind.unchangedUpdate.arg(m_kind.newName);

    const std::unique_ptr<TaroRegistryForm> form(
        m_kind.newForm(m_fakeFiles, m_fakeUsers, m_kind.record));
    QVERIFY(showLoaded(*form));
    auto *remove = child<QPushButton>(form.get(), "btn_remove");
    child<QLineEdit>(form.get(), "edit_name")->setText(m_kind.newName);
    // Remove is hidden while the name field differs from the record's name. It is back further
    // down, once the rename has made the typed name the record's own.
    QVERIFY(!remove->isVisible());
    child<QPushButton>(form.get(), "btn_ok")->click();
    // A refusal is said as such; no answer at all, as that.
    QTRY_COMPARE(m_watcher->boxes,
        QStringList { answered
                ? ModalWatcher::box("Update Failed", m_kind.updateFailed.arg(m_kind.newName))
                : ModalWatcher::box(kUnreachableTitle, kUnreachableText) });
    QVERIFY(form->isVisible());
    // The daemon holds the record by the new name now: so does the dialog.
    QCOMPARE(form->recordName(), m_kind.newName);
    QVERIFY(remove->isVisible());
    // A refusal asks whether the record is there (the fake knows none: no path refusal then).
    QStringList calls { fakeCall(m_kind.load, m_kind.record), fakeCall(m_kind.list),
        fakeCall(m_kind.rename, m_kind.record + QStringLiteral(", ") + m_kind.newName), update };
    // Asked only after a refusal, and only by a kind that has such a call; when the update got no
    // answer, the dialog sends nothing more.
    if (answered && !m_kind.find.isEmpty())
        calls << fakeCall(m_kind.find, m_kind.newName);
    QCOMPARE(m_fake.calls(), calls);

    // The retry sends the update only.
    m_fake.clearCalls();
    // The rename is still scripted to succeed, so a needless second one would not fail but would
    // show up as an extra entry in the log.
    m_fake.answer(m_kind.update, { true });
    child<QPushButton>(form.get(), "btn_ok")->click();
    QTRY_COMPARE(m_fake.calls(), QStringList { update });
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QCOMPARE(form->recordName(), m_kind.newName);
    QCOMPARE(m_watcher->boxes.size(), 1);
}

void RegistryTests::showsMessagesWithoutReply_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("withheld");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");

    const QString record = m_kind.record;
    const QString renamed = m_kind.renamedName;
    // Opening an existing record sends load and then list; a new record has nothing to load and
    // sends list only. A failed load stops before the list, so its row expects one call.
    const QStringList opened { fakeCall(m_kind.load, record), fakeCall(m_kind.list) };
    // A call without reply says so: no name is taken, nothing refused.
    QTest::newRow("load") << record << m_kind.load << kUnreachableTitle << kUnreachableText
                          << QStringList { fakeCall(m_kind.load, record) };
    QTest::newRow("create") << QString() << m_kind.create << kUnreachableTitle << kUnreachableText
                            << QStringList { fakeCall(m_kind.list), m_kind.created };
    QTest::newRow("rename") << record << m_kind.rename << kUnreachableTitle << kUnreachableText
                            << opened
            + QStringList { fakeCall(m_kind.rename, record + QStringLiteral(", ") + renamed) };
    QTest::newRow("update") << record << m_kind.update << kUnreachableTitle << kUnreachableText
                            << opened + QStringList { m_kind.changed };
    QTest::newRow("remove") << record << m_kind.remove << kUnreachableTitle << kUnreachableText
                            << opened + QStringList { fakeCall(m_kind.remove, record) };
}

void RegistryTests::showsMessagesWithoutReply()
{
    QFETCH(QString, record);
    QFETCH(QString, withheld);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    scriptFake();
    m_fake.withhold(withheld);

    const std::unique_ptr<TaroRegistryForm> form(m_kind.newForm(m_fakeFiles, m_fakeUsers, record));
    // A load withheld ends the dialog; else it is read first.
    if (withheld == m_kind.load)
        form->show();
    else
        QVERIFY(showLoaded(*form));
    if (withheld == m_kind.create) {
        m_kind.fillNew(form.get());
    } else if (withheld == m_kind.rename) {
        child<QLineEdit>(form.get(), "edit_name")->setText(m_kind.renamedName);
    } else if (withheld == m_kind.update) {
        m_kind.change(form.get());
    } else if (withheld == m_kind.remove) {
        child<QPushButton>(form.get(), "btn_remove")->click();
    }
    // The load fails without any click, and Remove has already been clicked above; the other three
    // calls are sent by OK.
    if (withheld != m_kind.load && withheld != m_kind.remove)
        child<QPushButton>(form.get(), "btn_ok")->click();
    // QTRY_COMPARE waits 5000 ms by default, a second more than the 4000 ms after which a withheld
    // call fails.
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(title, text) });
    QCOMPARE(m_fake.calls(), calls);
    if (withheld == m_kind.load) {
        QTRY_VERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Rejected));
        return;
    }
    // Nothing half done: the dialog stays on the same record and a cancel sends nothing.
    QTest::qWait(50);
    QVERIFY(form->isVisible());
    QCOMPARE(form->recordName(), record);
    // A new record has nothing to remove, and after the failed rename the field still holds the
    // other name, which keeps the button hidden.
    QCOMPARE(child<QPushButton>(form.get(), "btn_remove")->isVisible(),
        !record.isEmpty() && withheld != m_kind.rename);
    child<QPushButton>(form.get(), "btn_cancel")->click();
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(m_fake.calls(), calls);
}

// Without a reply nobody knows whether the record is gone, so the row must stay, and the page,
// unlike the dialog, shows no box. No dialog opens here, so load and list need no script; the log
// is not cleared and begins with the page's own loading.
void RegistryTests::keepsRowWhenRemoveGetsNoReply()
{
    m_fake.answer(m_kind.listRecords, m_kind.records);
    if (!m_kind.readBack.isEmpty())
        m_fake.answer(m_kind.read, m_kind.readBack);
    m_fake.withhold(m_kind.remove);
    QVERIFY(showFakePage());
    QCOMPARE(column(0), QStringList { m_kind.record });
    QCOMPARE(column(1), QStringList { m_kind.detail });
    removeFromPage(0);
    QStringList calls { fakeCall(m_kind.listRecords) };
    if (!m_kind.readBack.isEmpty())
        calls << fakeCall(m_kind.read, m_kind.record);
    calls << fakeCall(m_kind.remove, m_kind.record);
    QCOMPARE(m_fake.calls(), calls);
    QCOMPARE(column(0), QStringList { m_kind.record });
    QCOMPARE(column(1), QStringList { m_kind.detail });
    QVERIFY(m_page->isEnabled());
    QVERIFY(m_watcher->boxes.isEmpty());
}

void RegistryTests::showsNewNameAfterRename_data()
{
    QTest::addColumn<bool>("rename");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<bool>("refillAnswered");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("detail");

    const QString renamed = m_kind.newName;
    // rereadDetail comes only from the second read answer, so the detail column tells whether the
    // page really read the record again. The last row has that answer ready as well, yet expects
    // the old detail, because without a rename no read is sent.
    QTest::newRow("update failed, cancelled")
        << true << false << true << renamed << m_kind.rereadDetail;
    // The name is known even without a reply; the rest stays as it was.
    QTest::newRow("update failed, cancelled, refill unanswered")
        << true << false << false << renamed << m_kind.detail;
    QTest::newRow("updated, refill unanswered")
        << true << true << false << renamed << m_kind.detail;
    QTest::newRow("no rename, update failed, cancelled")
        << false << false << true << m_kind.record << m_kind.detail;
}

void RegistryTests::showsNewNameAfterRename()
{
    QFETCH(bool, rename);
    QFETCH(bool, updated);
    QFETCH(bool, refillAnswered);
    QFETCH(QString, name);
    QFETCH(QString, detail);
    scriptFake();
    showFakeRecord();
    m_fake.answer(m_kind.rename, { true });
    m_fake.answer(m_kind.update, { updated });
    if (refillAnswered)
        m_fake.answer(m_kind.read, m_kind.rereadBack);
    else
        m_fake.withhold(m_kind.read);

    // A successful update closes the dialog by itself. After a refused one it stays open, so the
    // script waits for the message and then cancels.
    m_watcher->scripts << [this, rename, updated, name](QDialog *form) {
        if (rename)
            child<QLineEdit>(form, "edit_name")->setText(name);
        child<QPushButton>(form, "btn_ok")->click();
        if (updated)
            return;
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        child<QPushButton>(form, "btn_cancel")->click();
    };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QStringList calls { fakeCall(m_kind.load, m_kind.record), fakeCall(m_kind.list) };
    if (rename)
        calls << fakeCall(m_kind.rename, m_kind.record + QStringLiteral(", ") + name);
    calls << m_kind.unchangedUpdate.arg(name);
    // A refused update: is the record there (then its path was refused)?
    if (!updated && !m_kind.find.isEmpty())
        calls << fakeCall(m_kind.find, name);
    // In these rows the page reads the record again exactly when it was renamed, even if the
    // dialog was cancelled afterwards.
    if (rename)
        calls << fakeCall(m_kind.read, name);
    QCOMPARE(m_fake.calls(), calls);
    QCOMPARE(column(0), QStringList { name });
    QCOMPARE(column(1), QStringList { detail });
    QCOMPARE(pageTable()->currentRow(), 0);

    // Opened again, the dialog asks for the record by the name the daemon holds.
    m_fake.clearCalls();
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_cancel")->click(); };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QCOMPARE(m_fake.calls(), (QStringList { fakeCall(m_kind.load, name), fakeCall(m_kind.list) }));
    QCOMPARE(column(0), QStringList { name });
    // Only the refused update brings up a box; a refill without an answer stays silent.
    QCOMPARE(m_watcher->boxes.size(), updated ? 0 : 1);
}

// An open dialog must outlive a restart of the daemon: the first OK fails with a message and keeps
// the input, and the second one saves over the new link the page was given. The script notes what
// it saw in `stayed` and `kept`, which are checked after the dialog has closed.
void RegistryTests::dialogFollowsRestartedDaemon()
{
    QVERIFY(showPage());
    const QString folder = media(QStringLiteral("fresh"));
    QVERIFY(QDir().mkpath(folder));
    bool stayed = false;
    QString kept;
    m_watcher->scripts << [this, folder, &stayed, &kept](QDialog *form) {
        m_kind.fillAdded(form, folder);
        // The daemon goes, and the page is told as the window tells it: a link that is down.
        m_daemon.stop();
        m_page->init(QDBusConnection(QStringLiteral("dead")));
        child<QPushButton>(form, "btn_ok")->click();
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        stayed = form->isVisible();
        kept = child<QLineEdit>(form, "edit_name")->text();
        // Back on another address: the page is told, and the dialog writes there.
        if (!m_daemon.start()) {
            // QFAIL only leaves the script, so the dialog is closed first; otherwise it would stay
            // open with nobody left to answer it.
            form->reject();
            QFAIL("the daemon did not start again");
        }
        m_page->init(m_daemon.connection());
        child<QPushButton>(form, "btn_ok")->click();
        if (!QTest::qWaitFor([form] { return !form->isVisible(); }, kAnswerWaitMs)) {
            form->reject();
            QFAIL("the dialog saved nothing on the daemon started again");
        }
    };
    addFromPage();
    // Done before the checks, which leave the test when they fail: the next init empties the
    // registries through these proxies, and the old ones point at the stopped daemon.
    connectProxies();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QVERIFY(stayed);
    QCOMPARE(kept, m_kind.addedName);
    QCOMPARE(
        m_watcher->boxes, QStringList { ModalWatcher::box(kUnreachableTitle, kUnreachableText) });
    QVERIFY(daemonHas(m_kind.addedName));
    QCOMPARE(column(0), QStringList { m_kind.addedName });
}

void RegistryTests::dropsRowOfRecordRemovedBehindPage()
{
    QVERIFY(createRecord(QStringLiteral("Gone")));
    QVERIFY(createRecord(QStringLiteral("Also")));
    QVERIFY(showPage());
    // "Gone" was created first but is listed second, so it is row 1 below; once it is removed,
    // "Also" is still row 0 for the dialog.
    QCOMPARE(column(0), (QStringList { "Also", "Gone" }));
    // Another client of the control link removes both.
    QVERIFY(removeBehind(QStringLiteral("Gone")));
    QVERIFY(removeBehind(QStringLiteral("Also")));

    // From the page: the daemon answers it has no such record; the row goes, nothing is said.
    removeFromPage(1);
    QCOMPARE(column(0), QStringList { "Also" });
    QVERIFY(m_watcher->boxes.isEmpty());
    // From its dialog: "Remove Failed", and the dialog ends; the row goes.
    removeFromDialog(0);
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QCOMPARE(m_watcher->boxes,
        QStringList { ModalWatcher::box("Remove Failed", m_kind.removeFailed.arg("Also")) });
    QCOMPARE(column(0), QStringList());
    QVERIFY(pageTable()->selectedItems().isEmpty());
    // The page shows what the daemon holds.
    m_page->refresh();
    QVERIFY(settled());
    QCOMPARE(column(0), QStringList());
}

void RegistryTests::keepsRecordWhoseChangeIsNotStored()
{
    QVERIFY(createRecord(QStringLiteral("Kept")));
    QVERIFY(showPage());
    QCOMPARE(column(0), QStringList { "Kept" });
    // The disk is filled only now, because creating "Kept" needed room itself.
    QCOMPARE(m_disk.fill(), QString());
    const QString notStored = ModalWatcher::box(QStringLiteral("Not Stored"),
        QStringLiteral("The change could not be stored, so it was not made: No space left on "
                       "device. Free some space or make the data folder writable, then try "
                       "again."));

    // From the page: said, and the row stays, as the record does.
    removeFromPage(0);
    QCOMPARE(m_watcher->boxes, QStringList { notStored });
    QCOMPARE(column(0), QStringList { "Kept" });
    // From its dialog: said, and the dialog stays open, to be cancelled.
    m_watcher->boxes.clear();
    m_watcher->scripts << [this](QDialog *form) {
        child<QPushButton>(form, "btn_remove")->click();
        // The timer looks every 50 ms and cancels only once a box has been seen and the dialog is
        // the active modal widget again, so not while the box still lies over it. As a child of
        // the dialog the timer ends with it.
        auto *timer = new QTimer(form);
        QObject::connect(timer, &QTimer::timeout, form, [this, form] {
            if (!m_watcher->boxes.isEmpty() && QApplication::activeModalWidget() == form)
                child<QPushButton>(form, "btn_cancel")->click();
        });
        timer->start(50);
    };
    doubleClickRow(0);
    QCOMPARE(m_watcher->boxes, QStringList { notStored });
    QCOMPARE(column(0), QStringList { "Kept" });
    // A new one: said, no row, and its dialog stays open, to be cancelled.
    m_watcher->boxes.clear();
    const QString folder = media(QStringLiteral("added"));
    QVERIFY(QDir().mkpath(folder));
    m_watcher->scripts << [this, folder](QDialog *form) {
        m_kind.fillAdded(form, folder);
        child<QPushButton>(form, "btn_ok")->click();
        auto *timer = new QTimer(form);
        QObject::connect(timer, &QTimer::timeout, form, [this, form] {
            if (!m_watcher->boxes.isEmpty() && QApplication::activeModalWidget() == form)
                child<QPushButton>(form, "btn_cancel")->click();
        });
        timer->start(50);
    };
    addFromPage();
    QCOMPARE(m_watcher->boxes, QStringList { notStored });
    QCOMPARE(column(0), QStringList { "Kept" });

    // The daemon still holds it, and so does the page after a refresh.
    QCOMPARE(m_disk.release(), QString());
    m_page->refresh();
    QVERIFY(settled());
    QCOMPARE(column(0), QStringList { "Kept" });
    // With room on the disk the same removal goes through and the row disappears, so the earlier
    // refusals came from the full disk. The boxes are cleared so that the check below speaks for
    // this removal alone.
    m_watcher->boxes.clear();
    removeFromPage(0);
    QVERIFY(m_watcher->boxes.isEmpty());
    QCOMPARE(column(0), QStringList());
}

#include "fakedaemon.h"
#include "manager/tarouserform.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

namespace {

const char kConnection[] = "tst-users";
const char kFakeConnection[] = "tst-users-fake";
// A withheld call fails after this; the fake answers every other call at once.
const int kNoReplyMs = 4000;

using FilesProxy = QSharedPointer<TaroFileRegistryInterface>;
using UsersProxy = QSharedPointer<TaroUserRegistryInterface>;

struct Account
{
    bool found = false;
    QString password;
    QString comment;
    QStringList folders;
};

template <typename T> T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning() << "no child" << name;
    return found;
}

bool isRed(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

} // namespace

class TestUsers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void showsAccountsInNameOrder();
    void staysDisabledWithoutDaemon();
    void addsEditsAndRemovesFromPage();
    void removesFromDialog();
    void newAccountTicksEveryFolder();
    void sendsFolders_data();
    void sendsFolders();
    void marksNameAndButtons();
    void showsMessages_data();
    void showsMessages();
    void keepsRowOfAccountRemovedBehindPage();
    void retriesOnlyUpdateAfterRename_data();
    void retriesOnlyUpdateAfterRename();
    void showsMessagesWithoutReply_data();
    void showsMessagesWithoutReply();
    void keepsRowWhenRemoveGetsNoReply();
    void addsNoRowWithoutComment_data();
    void addsNoRowWithoutComment();
    void showsNewNameAfterRename_data();
    void showsNewNameAfterRename();

private:
    QString media(const QString &name) const { return m_media.filePath(name); }
    Account account(const QString &name);
    bool createFolder(const QString &name, const QString &type);
    bool createUser(const QString &name, const QString &comment = QString());
    QTableWidget *pageTable() { return child<QTableWidget>(m_page.get(), "table_users"); }
    QStringList column(int index);
    void doubleClickRow(int row);
    void scriptFakeAccount();
    void showFakePage();

    OwnDaemon m_daemon { kConnection };
    FakeDaemon m_fake;
    FilesProxy m_fakeFiles;
    UsersProxy m_fakeUsers;
    QTemporaryDir m_media;
    FilesProxy m_files;
    UsersProxy m_users;
    FilesProxy m_deadFiles;
    UsersProxy m_deadUsers;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<TaroUsersPage> m_page;
    std::unique_ptr<ModalWatcher> m_watcher;
};

Account TestUsers::account(const QString &name)
{
    Account out;
    const QDBusReply<bool> reply
        = m_users->loadUserAccess(name, out.password, out.comment, out.folders);
    out.found = reply.isValid() && reply.value();
    return out;
}

bool TestUsers::createFolder(const QString &name, const QString &type)
{
    QDir().mkpath(media(name));
    const QDBusReply<bool> reply
        = m_files->createBinding(name, type, media(name), true, QStringList());
    return reply.isValid() && reply.value();
}

bool TestUsers::createUser(const QString &name, const QString &comment)
{
    const QDBusReply<bool> reply
        = m_users->createUserAccess(name, QStringLiteral("pw-") + name, comment, QStringList());
    return reply.isValid() && reply.value();
}

QStringList TestUsers::column(int index)
{
    QStringList texts;
    QTableWidget *table = pageTable();
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, index) ? table->item(row, index)->text() : QString());
    return texts;
}

void TestUsers::doubleClickRow(int row)
{
    QTableWidget *table = pageTable();
    const QRect rect = table->visualItemRect(table->item(row, 1));
    // A double-click opens only the item the press went to.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

void TestUsers::initTestCase()
{
    QVERIFY(m_media.isValid());
    QVERIFY(m_daemon.start());
    const QDBusConnection conn = m_daemon.connection();
    m_files.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn));
    m_users.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn));
    const QDBusConnection dead = QDBusConnection::connectToPeer(
        QStringLiteral("unix:path=") + m_media.filePath(QStringLiteral("no-daemon")),
        QStringLiteral("dead"));
    QVERIFY(!dead.isConnected());
    m_deadFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), dead));
    m_deadUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), dead));
    QVERIFY(m_fake.start(m_media.path()));
    const QDBusConnection fake = m_fake.connect(QLatin1String(kFakeConnection));
    QVERIFY(fake.isConnected());
    m_fakeFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), fake));
    m_fakeUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), fake));
    m_fakeFiles->setTimeout(kNoReplyMs);
    m_fakeUsers->setTimeout(kNoReplyMs);
}

void TestUsers::cleanupTestCase()
{
    m_files.reset();
    m_users.reset();
    m_deadFiles.reset();
    m_deadUsers.reset();
    m_fakeFiles.reset();
    m_fakeUsers.reset();
    QDBusConnection::disconnectFromPeer(QStringLiteral("dead"));
    QDBusConnection::disconnectFromPeer(QLatin1String(kFakeConnection));
    m_fake.stop();
    m_daemon.stop();
}

void TestUsers::init()
{
    const QDBusReply<QStringList> names = m_files->listBindings();
    QVERIFY(names.isValid());
    for (const QString &name : names.value())
        QVERIFY(m_files->removeBinding(name).value());
    QStringList users;
    QStringList comments;
    QVERIFY(m_users->listUsersInfo(users, comments).isValid());
    for (const QString &name : users)
        QVERIFY(m_users->removeUser(name).value());
    m_fake.reset();
    m_page.reset();
    m_watcher.reset(new ModalWatcher);
    m_window.reset(new QWidget);
    m_window->resize(700, 500);
    m_page.reset(new TaroUsersPage(m_window.get()));
    m_page->resize(700, 500);
}

void TestUsers::cleanup()
{
    m_page.reset();
    m_window.reset();
    m_watcher.reset();
}

void TestUsers::showsAccountsInNameOrder()
{
    QVERIFY(createUser(QStringLiteral("zoe"), QStringLiteral("last")));
    QVERIFY(createUser(QStringLiteral("ann"), QStringLiteral("first")));
    QVERIFY(createUser(QStringLiteral("max"), QString()));
    QVERIFY(!m_page->isEnabled());
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), (QStringList { "ann", "max", "zoe" }));
    QCOMPARE(column(1), (QStringList { "first", "", "last" }));
    QTableWidget *table = pageTable();
    for (int row = 0; row < 3; ++row) {
        QVERIFY(!table->item(row, 0)->icon().isNull());
        QVERIFY(table->item(row, 1)->icon().isNull());
    }
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Comment"));
    QCOMPARE(child<QPushButton>(m_page.get(), "btn_del_user")->text(), QStringLiteral("Remove"));
    QCOMPARE(child<QPushButton>(m_page.get(), "btn_add_user")->text(), QStringLiteral("Add"));
    QVERIFY(!child<QPushButton>(m_page.get(), "btn_del_user")->isEnabled());
    table->selectRow(0);
    QVERIFY(child<QPushButton>(m_page.get(), "btn_del_user")->isEnabled());
}

void TestUsers::staysDisabledWithoutDaemon()
{
    m_window->show();
    QVERIFY(!m_page->isEnabled());
    m_page->init(QDBusConnection(QStringLiteral("dead")));
    QVERIFY(!m_page->isEnabled());
}

void TestUsers::addsEditsAndRemovesFromPage()
{
    QVERIFY(createFolder(QStringLiteral("Films"), QStringLiteral("video")));
    QVERIFY(createFolder(QStringLiteral("Songs"), QStringLiteral("audio")));
    QVERIFY(createUser(QStringLiteral("zed")));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());

    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_pass")->echoMode(), QLineEdit::Password);
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("amy"));
        child<QLineEdit>(form, "edit_pass")->setText(QStringLiteral("secret"));
        child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("sister"));
        QTableWidget *folders = child<QTableWidget>(form, "folders");
        QCOMPARE(folders->rowCount(), 2);
        for (int row = 0; row < 2; ++row) {
            if (folders->item(row, 0)->text() == QLatin1String("Songs"))
                folders->item(row, 0)->setCheckState(Qt::Unchecked);
        }
        child<QPushButton>(form, "btn_ok")->click();
    };
    child<QPushButton>(m_page.get(), "btn_add_user")->click();
    Account amy = account(QStringLiteral("amy"));
    QVERIFY(amy.found);
    QCOMPARE(amy.password, QStringLiteral("secret"));
    QCOMPARE(amy.comment, QStringLiteral("sister"));
    QCOMPARE(amy.folders, QStringList { "Films" });
    QCOMPARE(column(0), (QStringList { "zed", "amy" }));
    QCOMPARE(column(1), (QStringList { "", "sister" }));
    QCOMPARE(pageTable()->currentRow(), 1);

    // Rename, empty the password, change comment and folders.
    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_pass")->text(), QStringLiteral("secret"));
        QVERIFY(child<QPushButton>(form, "btn_remove")->isVisible());
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("amelie"));
        QVERIFY(!child<QPushButton>(form, "btn_remove")->isVisible());
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("amy"));
        QVERIFY(child<QPushButton>(form, "btn_remove")->isVisible());
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("amelie"));
        child<QLineEdit>(form, "edit_pass")->clear();
        child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("cousin"));
        QTableWidget *folders = child<QTableWidget>(form, "folders");
        for (int row = 0; row < 2; ++row)
            folders->item(row, 0)->setCheckState(
                folders->item(row, 0)->text() == QLatin1String("Songs") ? Qt::Checked
                                                                        : Qt::Unchecked);
        child<QPushButton>(form, "btn_ok")->click();
    };
    doubleClickRow(1);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QVERIFY(!account(QStringLiteral("amy")).found);
    const Account amelie = account(QStringLiteral("amelie"));
    QVERIFY(amelie.found);
    QCOMPARE(amelie.password, QString());
    QCOMPARE(amelie.comment, QStringLiteral("cousin"));
    QCOMPARE(amelie.folders, QStringList { "Songs" });
    QCOMPARE(column(0), (QStringList { "zed", "amelie" }));
    QCOMPARE(column(1), (QStringList { "", "cousin" }));

    // Remove from the page.
    pageTable()->setCurrentCell(1, 0);
    child<QPushButton>(m_page.get(), "btn_del_user")->click();
    QVERIFY(!account(QStringLiteral("amelie")).found);
    QCOMPARE(column(0), QStringList { "zed" });
    QVERIFY(m_watcher->boxes.isEmpty());
    m_page->refresh();
    QCOMPARE(column(0), QStringList { "zed" });
}

void TestUsers::removesFromDialog()
{
    QVERIFY(createUser(QStringLiteral("ann")));
    QVERIFY(createUser(QStringLiteral("bob")));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_remove")->click(); };
    doubleClickRow(1);
    QVERIFY(!account(QStringLiteral("bob")).found);
    QCOMPARE(column(0), QStringList { "ann" });
    QVERIFY(pageTable()->selectedItems().isEmpty());
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestUsers::newAccountTicksEveryFolder()
{
    QVERIFY(createFolder(QStringLiteral("A"), QStringLiteral("video")));
    QVERIFY(createFolder(QStringLiteral("B"), QStringLiteral("image")));
    QVERIFY(createFolder(QStringLiteral("C"), QStringLiteral("other")));
    TaroUserForm form(m_users, m_files, QString());
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("User"));
    auto *folders = child<QTableWidget>(&form, "folders");
    QCOMPARE(folders->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        QCOMPARE(folders->item(row, 0)->checkState(), Qt::Checked);
        QCOMPARE(folders->item(row, 0)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        QCOMPARE(folders->item(row, 1)->text(),
            QDir::toNativeSeparators(media(folders->item(row, 0)->text())));
    }
    // An unknown media type has no icon.
    QVERIFY(!folders->item(0, 0)->icon().isNull());
    QVERIFY(folders->item(2, 0)->icon().availableSizes().isEmpty());
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("new"));
    child<QPushButton>(&form, "btn_ok")->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(account(QStringLiteral("new")).folders, (QStringList { "A", "B", "C" }));
}

void TestUsers::sendsFolders_data()
{
    QTest::addColumn<QStringList>("ticked");
    QTest::newRow("none") << QStringList();
    QTest::newRow("one") << QStringList { "B" };
    QTest::newRow("all") << QStringList { "A", "B" };
}

void TestUsers::sendsFolders()
{
    QFETCH(QStringList, ticked);
    QVERIFY(createFolder(QStringLiteral("A"), QStringLiteral("video")));
    QVERIFY(createFolder(QStringLiteral("B"), QStringLiteral("audio")));
    QVERIFY(m_users
                ->createUserAccess(QStringLiteral("ann"), QStringLiteral("pw-ann"), QString(),
                    QStringList { "A", "B" })
                .value());
    TaroUserForm form(m_users, m_files, QStringLiteral("ann"));
    form.show();
    auto *folders = child<QTableWidget>(&form, "folders");
    // Both folders are the account's at first.
    for (int row = 0; row < folders->rowCount(); ++row) {
        QCOMPARE(folders->item(row, 0)->checkState(), Qt::Checked);
        const QRect rect = folders->visualItemRect(folders->item(row, 0));
        if (!ticked.contains(folders->item(row, 0)->text()))
            QTest::mouseClick(folders->viewport(), Qt::LeftButton, Qt::NoModifier,
                QPoint(rect.left() + 10, rect.center().y()));
    }
    child<QPushButton>(&form, "btn_ok")->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    const Account ann = account(QStringLiteral("ann"));
    QCOMPARE(ann.folders, ticked);
    QCOMPARE(ann.password, QStringLiteral("pw-ann"));
}

void TestUsers::marksNameAndButtons()
{
    TaroUserForm form(m_users, m_files, QString());
    form.show();
    auto *label = child<QLabel>(&form, "label_name");
    auto *ok = child<QPushButton>(&form, "btn_ok");
    QVERIFY(isRed(label));
    QVERIFY(!ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("x"));
    QVERIFY(!isRed(label));
    QVERIFY(ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
}

void TestUsers::showsMessages_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("dead");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");

    // result -1: the dialog stays open.
    QTest::newRow("daemon gone, new account") << QString() << true << ""
                                              << "Not Found"
                                              << "User '' is not found!" << 0;
    QTest::newRow("daemon gone, account") << "ann" << true << ""
                                          << "Not Found"
                                          << "User 'ann' is not found!" << 0;
    QTest::newRow("empty name") << "ann" << false << "empty name"
                                << "Empty Name"
                                << "User name is required!" << -1;
    QTest::newRow("duplicated name") << QString() << false << "add bob"
                                     << "Duplicated Name"
                                     << "'bob' is already used by another user!" << -1;
    QTest::newRow("rename to a taken name")
        << "ann" << false << "rename to bob"
        << "Rename Failed"
        << "New name 'bob' may have been used by another user!" << -1;
    QTest::newRow("removed behind the dialog") << "ann" << false << "remove twice"
                                               << "Remove Failed"
                                               << "Can not remove user 'ann'!" << -1;
}

void TestUsers::showsMessages()
{
    QFETCH(QString, user);
    QFETCH(bool, dead);
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, result);
    QVERIFY(createUser(QStringLiteral("ann"), QStringLiteral("a")));
    QVERIFY(createUser(QStringLiteral("bob"), QStringLiteral("b")));

    TaroUserForm form(dead ? m_deadUsers : m_users, dead ? m_deadFiles : m_files, user);
    form.show();
    if (action == QLatin1String("empty name")) {
        child<QLineEdit>(&form, "edit_name")->clear();
        // OK is disabled then; the slot still guards.
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("add bob")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("bob"));
        child<QLineEdit>(&form, "edit_pass")->setText(QStringLiteral("other"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("rename to bob")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("bob"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("remove twice")) {
        QVERIFY(m_users->removeUser(QStringLiteral("ann")).value());
        child<QPushButton>(&form, "btn_remove")->click();
    }
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(title, text) });
    if (result < 0) {
        QTest::qWait(50);
        QVERIFY(form.isVisible());
    } else {
        QTRY_VERIFY(!form.isVisible());
        QCOMPARE(form.result(), result);
    }
    // A refused request changed neither account.
    const Account bob = account(QStringLiteral("bob"));
    QCOMPARE(bob.password, QStringLiteral("pw-bob"));
    QCOMPARE(bob.comment, QStringLiteral("b"));
    if (action != QLatin1String("remove twice"))
        QCOMPARE(account(QStringLiteral("ann")).comment, QStringLiteral("a"));
}

void TestUsers::keepsRowOfAccountRemovedBehindPage()
{
    QVERIFY(createUser(QStringLiteral("gone")));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    QVERIFY(m_users->removeUser(QStringLiteral("gone")).value());
    pageTable()->setCurrentCell(0, 0);
    child<QPushButton>(m_page.get(), "btn_del_user")->click();
    QCOMPARE(column(0), QStringList { "gone" });

    bool stayed = false;
    m_watcher->scripts << [this, &stayed](QDialog *form) {
        child<QPushButton>(form, "btn_remove")->click();
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        stayed = form->isVisible();
        child<QPushButton>(form, "btn_cancel")->click();
    };
    doubleClickRow(0);
    QVERIFY(stayed);
    QCOMPARE(m_watcher->boxes,
        QStringList { ModalWatcher::box("Remove Failed", "Can not remove user 'gone'!") });
    QCOMPARE(column(0), QStringList { "gone" });
}

void TestUsers::scriptFakeAccount()
{
    m_fake.answer(QStringLiteral("loadUserAccess"),
        { true, QStringLiteral("pw"), QStringLiteral("note"), QStringList { "Films" } });
    m_fake.answer(QStringLiteral("listBindingsInfo"),
        { true, QStringList { "Films", "Songs" }, QStringList { "video", "audio" },
            QStringList { "/m/films", "/m/songs" } });
}

void TestUsers::retriesOnlyUpdateAfterRename_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("update answers false") << true;
    QTest::newRow("update answers nothing") << false;
}

void TestUsers::retriesOnlyUpdateAfterRename()
{
    QFETCH(bool, answered);
    scriptFakeAccount();
    m_fake.answer(QStringLiteral("renameUser"), { true });
    if (answered)
        m_fake.answer(QStringLiteral("updateUserAccess"), { false });
    else
        m_fake.withhold(QStringLiteral("updateUserAccess"));

    TaroUserForm form(m_fakeUsers, m_fakeFiles, QStringLiteral("ann"));
    form.show();
    auto *remove = child<QPushButton>(&form, "btn_remove");
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("anna"));
    QVERIFY(!remove->isVisible());
    child<QPushButton>(&form, "btn_ok")->click();
    QTRY_COMPARE(m_watcher->boxes,
        QStringList { ModalWatcher::box("Update Failed", "Can not update data for user 'anna'!") });
    QVERIFY(form.isVisible());
    // The daemon holds the account as "anna" now: so does the dialog.
    QCOMPARE(form.userName, QStringLiteral("anna"));
    QVERIFY(remove->isVisible());
    QCOMPARE(m_fake.calls(),
        (QStringList { "loadUserAccess(ann)", "listBindingsInfo()", "renameUser(ann, anna)",
            "updateUserAccess(anna, pw, note, [Films])" }));

    m_fake.clearCalls();
    m_fake.answer(QStringLiteral("updateUserAccess"), { true });
    child<QPushButton>(&form, "btn_ok")->click();
    QCOMPARE(m_fake.calls(), QStringList { "updateUserAccess(anna, pw, note, [Films])" });
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.userName, QStringLiteral("anna"));
    QCOMPARE(m_watcher->boxes.size(), 1);
}

void TestUsers::showsMessagesWithoutReply_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("withheld");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");

    const QStringList opened { "loadUserAccess(ann)", "listBindingsInfo()" };
    const char kUpdate[] = "updateUserAccess(ann, pw, friend, [Songs])";
    QTest::newRow("load") << "ann"
                          << "loadUserAccess"
                          << "Not Found"
                          << "User 'ann' is not found!" << QStringList { "loadUserAccess(ann)" };
    QTest::newRow("create") << QString() << "createUserAccess"
                            << "Duplicated Name"
                            << "'new' is already used by another user!"
                            << QStringList { "listBindingsInfo()",
                                   "createUserAccess(new, secret, friend, [Films, Songs])" };
    QTest::newRow("rename") << "ann"
                            << "renameUser"
                            << "Rename Failed"
                            << "New name 'bob' may have been used by another user!"
                            << opened + QStringList { "renameUser(ann, bob)" };
    QTest::newRow("update") << "ann"
                            << "updateUserAccess"
                            << "Update Failed"
                            << "Can not update data for user 'ann'!"
                            << opened + QStringList { kUpdate };
    QTest::newRow("remove") << "ann"
                            << "removeUser"
                            << "Remove Failed"
                            << "Can not remove user 'ann'!"
                            << opened + QStringList { "removeUser(ann)" };
}

void TestUsers::showsMessagesWithoutReply()
{
    QFETCH(QString, user);
    QFETCH(QString, withheld);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    scriptFakeAccount();
    m_fake.withhold(withheld);

    TaroUserForm form(m_fakeUsers, m_fakeFiles, user);
    form.show();
    auto *folders = child<QTableWidget>(&form, "folders");
    if (withheld == QLatin1String("createUserAccess")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("new"));
        child<QLineEdit>(&form, "edit_pass")->setText(QStringLiteral("secret"));
        child<QLineEdit>(&form, "edit_comment")->setText(QStringLiteral("friend"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("renameUser")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("bob"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("updateUserAccess")) {
        child<QLineEdit>(&form, "edit_comment")->setText(QStringLiteral("friend"));
        QCOMPARE(folders->rowCount(), 2);
        for (int row = 0; row < 2; ++row)
            folders->item(row, 0)->setCheckState(
                folders->item(row, 0)->text() == QLatin1String("Songs") ? Qt::Checked
                                                                        : Qt::Unchecked);
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("removeUser")) {
        child<QPushButton>(&form, "btn_remove")->click();
    }
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(title, text) });
    QCOMPARE(m_fake.calls(), calls);
    if (withheld == QLatin1String("loadUserAccess")) {
        QTRY_VERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        return;
    }
    // Nothing half done: the dialog stays on the same account and a cancel sends nothing.
    QTest::qWait(50);
    QVERIFY(form.isVisible());
    QCOMPARE(form.userName, user);
    QCOMPARE(child<QPushButton>(&form, "btn_remove")->isVisible(),
        !user.isEmpty() && withheld != QLatin1String("renameUser"));
    child<QPushButton>(&form, "btn_cancel")->click();
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(m_fake.calls(), calls);
}

void TestUsers::keepsRowWhenRemoveGetsNoReply()
{
    m_fake.answer(
        QStringLiteral("listUsersInfo"), { true, QStringList { "ann" }, QStringList { "note" } });
    m_fake.withhold(QStringLiteral("removeUser"));
    QVERIFY(showPageOnFake(m_page.get(), m_window.get(), kFakeConnection, kNoReplyMs));
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), QStringList { "ann" });
    QCOMPARE(column(1), QStringList { "note" });
    pageTable()->setCurrentCell(0, 0);
    child<QPushButton>(m_page.get(), "btn_del_user")->click();
    QCOMPARE(m_fake.calls(), (QStringList { "listUsersInfo()", "removeUser(ann)" }));
    QCOMPARE(column(0), QStringList { "ann" });
    QCOMPARE(column(1), QStringList { "note" });
    QVERIFY(m_page->isEnabled());
    QVERIFY(m_watcher->boxes.isEmpty());
}

// The page on the fake daemon, showing the one account "ann" with the comment "note".
void TestUsers::showFakePage()
{
    scriptFakeAccount();
    m_fake.answer(
        QStringLiteral("listUsersInfo"), { true, QStringList { "ann" }, QStringList { "note" } });
    QVERIFY(showPageOnFake(m_page.get(), m_window.get(), kFakeConnection, kNoReplyMs));
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), QStringList { "ann" });
    QCOMPARE(column(1), QStringList { "note" });
    m_fake.clearCalls();
}

void TestUsers::addsNoRowWithoutComment_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("comments");

    QTest::newRow("comment read") << true << QStringList { "ann", "new" }
                                  << QStringList { "note", "friend" };
    QTest::newRow("no reply") << false << QStringList { "ann" } << QStringList { "note" };
}

void TestUsers::addsNoRowWithoutComment()
{
    QFETCH(bool, answered);
    QFETCH(QStringList, names);
    QFETCH(QStringList, comments);
    showFakePage();
    m_fake.answer(QStringLiteral("createUserAccess"), { true });
    if (answered)
        m_fake.answer(QStringLiteral("loadUserComment"), { QStringLiteral("friend") });
    else
        m_fake.withhold(QStringLiteral("loadUserComment"));

    m_watcher->scripts << [](QDialog *form) {
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("new"));
        child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("friend"));
        child<QPushButton>(form, "btn_ok")->click();
    };
    child<QPushButton>(m_page.get(), "btn_add_user")->click();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QCOMPARE(m_fake.calls(),
        (QStringList { "listBindingsInfo()", "createUserAccess(new, , friend, [Films, Songs])",
            "loadUserComment(new)" }));
    QCOMPARE(column(0), names);
    QCOMPARE(column(1), comments);
    QCOMPARE(pageTable()->currentRow(), answered ? 1 : -1);
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestUsers::showsNewNameAfterRename_data()
{
    QTest::addColumn<bool>("rename");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<bool>("refillAnswered");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("comment");

    QTest::newRow("update failed, cancelled") << true << false << true << "anna"
                                              << "renamed";
    // The name is known even without a reply; the comment stays as it was.
    QTest::newRow("update failed, cancelled, refill unanswered") << true << false << false << "anna"
                                                                 << "note";
    QTest::newRow("updated, refill unanswered") << true << true << false << "anna"
                                                << "note";
    QTest::newRow("no rename, update failed, cancelled") << false << false << true << "ann"
                                                         << "note";
}

void TestUsers::showsNewNameAfterRename()
{
    QFETCH(bool, rename);
    QFETCH(bool, updated);
    QFETCH(bool, refillAnswered);
    QFETCH(QString, name);
    QFETCH(QString, comment);
    showFakePage();
    m_fake.answer(QStringLiteral("renameUser"), { true });
    m_fake.answer(QStringLiteral("updateUserAccess"), { updated });
    if (refillAnswered)
        m_fake.answer(QStringLiteral("loadUserComment"), { QStringLiteral("renamed") });
    else
        m_fake.withhold(QStringLiteral("loadUserComment"));

    m_watcher->scripts << [this, rename, updated](QDialog *form) {
        if (rename)
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("anna"));
        child<QPushButton>(form, "btn_ok")->click();
        if (updated)
            return;
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        child<QPushButton>(form, "btn_cancel")->click();
    };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QStringList calls { "loadUserAccess(ann)", "listBindingsInfo()" };
    if (rename)
        calls << "renameUser(ann, anna)";
    calls << QStringLiteral("updateUserAccess(%1, pw, note, [Films])").arg(name);
    if (rename)
        calls << "loadUserComment(anna)";
    QCOMPARE(m_fake.calls(), calls);
    QCOMPARE(column(0), QStringList { name });
    QCOMPARE(column(1), QStringList { comment });
    QCOMPARE(pageTable()->currentRow(), 0);

    // Opened again, the dialog asks for the account by the name the daemon holds.
    m_fake.clearCalls();
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_cancel")->click(); };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QCOMPARE(m_fake.calls(),
        (QStringList { QStringLiteral("loadUserAccess(%1)").arg(name), "listBindingsInfo()" }));
    QCOMPARE(column(0), QStringList { name });
    QCOMPARE(m_watcher->boxes.size(), updated ? 0 : 1);
}

TARO_TEST_MAIN_IMPL(QApplication, TestUsers)
#include "tst_users.moc"

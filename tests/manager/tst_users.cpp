/*
 * Tests the user account page and form on two footings. Some tests create accounts and folders
 * through the m_users and m_files proxies, drive the widgets, then read the account back through
 * the proxy, so both the stored data and the table are checked. The others hand the fake's replies
 * and expected call strings, gathered by accounts(), to the shared checks of RegistryTests. Forms
 * opened from the page are driven by scripts queued in m_watcher, which must be there before the
 * action that opens the dialog; other tests build TaroUserForm directly.
 */
#include "manager/tarouserform.h"
#include "manager/tarouserspage.h"
#include "registrytests.h"

#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>

namespace {

// What account() reads back. The found flag must be looked at first when a test expects empty
// fields, since a missing account can look just like one with an empty password and comment.
struct Account
{
    bool found = false;
    QString password;
    QString comment;
    QStringList folders;
};

// The accounts' registry, and the one account "ann" of the fake.
RegistryKind accounts()
{
    // The values are matched to RegistryKind's members by position alone, so a member added or
    // moved there must be added or moved here too. The pieces also depend on each other: the call
    // "updateUserAccess(%1, pw, note, [Films])" repeats the password, comment and folder of ann's
    // faked reply, and must change with them.
    return { "loadUserAccess", "listBindingsInfo", QString(), "createUserAccess", "renameUser",
        "updateUserAccess", "removeUser", "listUsersInfo", "loadUserComment",
        "'%1' is already used by another user!",
        "New name '%1' may have been used by another user!", "Can not update data for user '%1'!",
        "Can not remove user '%1'!", "ann",
        { true, QStringLiteral("pw"), QStringLiteral("note"), QStringList { "Films" } },
        { true, QStringList { "Films", "Songs" }, QStringList { "video", "audio" },
            QStringList { "/m/films", "/m/songs" } },
        // The list gives each account's comment: none is read alone.
        { true, QStringList { "ann" }, QStringList { "note" } }, {}, "note",
        "updateUserAccess(%1, pw, note, [Films])", "anna", { QStringLiteral("renamed") }, "renamed",
        // A new account with a password and comment.
        [](QDialog *form) {
            // The folders are left alone. A new account starts with all of them ticked, which is
            // why the expected call below ends in [Films, Songs].
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("new"));
            child<QLineEdit>(form, "edit_pass")->setText(QStringLiteral("secret"));
            child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("friend"));
        },
        "new", "createUserAccess(new, secret, friend, [Films, Songs])",
        // The account: another comment, another folder.
        [](QDialog *form) {
            // Name and password stay as loaded, so the expected call still carries ann and pw,
            // while note becomes friend and [Films] becomes [Songs].
            child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("friend"));
            auto *folders = child<QTableWidget>(form, "folders");
            // Stops the script before item() could return null for a missing row. A failed
            // QCOMPARE returns from this lambda only, not from the test that runs it.
            QCOMPARE(folders->rowCount(), 2);
            for (int row = 0; row < 2; ++row)
                folders->item(row, 0)->setCheckState(
                    folders->item(row, 0)->text() == QLatin1String("Songs") ? Qt::Checked
                                                                            : Qt::Unchecked);
        },
        "updateUserAccess(ann, pw, friend, [Songs])", "bob",
        [](QDialog *form, const QString &) {
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("fresh"));
            child<QLineEdit>(form, "edit_pass")->setText(QStringLiteral("pw"));
        },
        "fresh", "tst-users", "/users", "table_users", "btn_del_user", "btn_add_user",
        &newPage<TaroUsersPage>, &newForm<TaroUserForm> };
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. Helpers must therefore stay out of the slots section.
class TestUsers : public RegistryTests
{
    Q_OBJECT
public:
    TestUsers()
        : RegistryTests(accounts())
    {
    }

private Q_SLOTS:
    void showsAccountsInNameOrder();
    void addsEditsAndRemovesFromPage();
    void removesFromDialog();
    void newAccountTicksEveryFolder();
    void sendsFolders_data();
    void sendsFolders();
    void marksNameAndButtons();
    void showsMessages_data();
    void showsMessages();
    void addsNoRowWithoutComment_data();
    void addsNoRowWithoutComment();

private:
    Account account(const QString &name);
    bool createFolder(const QString &name, const QString &type);
    bool createUser(const QString &name, const QString &comment = QString());
};

Account TestUsers::account(const QString &name)
{
    Account out;
    // The reply only says whether the account was loaded; the details come back through the three
    // output arguments.
    const QDBusReply<bool> reply
        = m_users->loadUserAccess(name, out.password, out.comment, out.folders);
    // A D-Bus error and an answer of false both count as not found.
    out.found = reply.isValid() && reply.value();
    return out;
}

bool TestUsers::createFolder(const QString &name, const QString &type)
{
    // The directory is made before the binding that points to it is requested.
    QDir().mkpath(media(name));
    const QDBusReply<bool> reply
        = m_files->createBinding(name, type, media(name), true, QStringList());
    return reply.isValid() && reply.value();
}

bool TestUsers::createUser(const QString &name, const QString &comment)
{
    // The password is derived from the name, "pw-bob" for bob, and later tests compare against
    // that form. The account gets no folders; a test that needs some must call the proxy itself.
    const QDBusReply<bool> reply
        = m_users->createUserAccess(name, QStringLiteral("pw-") + name, comment, QStringList());
    return reply.isValid() && reply.value();
}

void TestUsers::showsAccountsInNameOrder()
{
    // Created as zoe, ann, max, so that a page showing creation order would fail the comparison
    // below.
    QVERIFY(createUser(QStringLiteral("zoe"), QStringLiteral("last")));
    QVERIFY(createUser(QStringLiteral("ann"), QStringLiteral("first")));
    // An account without a comment must still get its row, with an empty second cell.
    QVERIFY(createUser(QStringLiteral("max"), QString()));
    QVERIFY(!m_page->isEnabled());
    QVERIFY(showPage());
    QCOMPARE(column(0), (QStringList { "ann", "max", "zoe" }));
    QCOMPARE(column(1), (QStringList { "first", "", "last" }));
    checkPageLook(QStringLiteral("Comment"), 0);
}

void TestUsers::addsEditsAndRemovesFromPage()
{
    QVERIFY(createFolder(QStringLiteral("Films"), QStringLiteral("video")));
    QVERIFY(createFolder(QStringLiteral("Songs"), QStringLiteral("audio")));
    QVERIFY(createUser(QStringLiteral("zed")));
    QVERIFY(showPage());

    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_pass")->echoMode(), QLineEdit::Password);
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("amy"));
        child<QLineEdit>(form, "edit_pass")->setText(QStringLiteral("secret"));
        child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("sister"));
        QTableWidget *folders = child<QTableWidget>(form, "folders");
        QCOMPARE(folders->rowCount(), 2);
        // Only Songs is unticked. Films keeps the tick a new account starts with, so the stored
        // list must be Films alone.
        for (int row = 0; row < 2; ++row) {
            if (folders->item(row, 0)->text() == QLatin1String("Songs"))
                folders->item(row, 0)->setCheckState(Qt::Unchecked);
        }
        child<QPushButton>(form, "btn_ok")->click();
    };
    addFromPage();
    Account amy = account(QStringLiteral("amy"));
    QVERIFY(amy.found);
    QCOMPARE(amy.password, QStringLiteral("secret"));
    QCOMPARE(amy.comment, QStringLiteral("sister"));
    QCOMPARE(amy.folders, QStringList { "Films" });
    // The new row goes to the end and becomes the current one: amy stands after zed, although a
    // freshly loaded page would sort her first.
    QCOMPARE(column(0), (QStringList { "zed", "amy" }));
    QCOMPARE(column(1), (QStringList { "", "sister" }));
    QCOMPARE(pageTable()->currentRow(), 1);

    // Rename, empty the password, change comment and folders.
    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_pass")->text(), QStringLiteral("secret"));
        QVERIFY(child<QPushButton>(form, "btn_remove")->isVisible());
        // The remove button follows the name field: it hides once the text differs from the stored
        // name and returns when amy is typed again. The last change to amelie is the one that gets
        // saved.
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
    // One dialog for adding and one for editing; a double click that opened nothing would leave
    // the count at 1.
    QCOMPARE(m_watcher->dialogsSeen, 2);
    // A rename must move the account, not copy it: the old name is gone and the new one is found.
    QVERIFY(!account(QStringLiteral("amy")).found);
    const Account amelie = account(QStringLiteral("amelie"));
    QVERIFY(amelie.found);
    // QString compares a null and an empty string as equal, so this holds for either; the found
    // check above rules out a failed read.
    QCOMPARE(amelie.password, QString());
    QCOMPARE(amelie.comment, QStringLiteral("cousin"));
    QCOMPARE(amelie.folders, QStringList { "Songs" });
    // The renamed row stays in its place and is not sorted again.
    QCOMPARE(column(0), (QStringList { "zed", "amelie" }));
    QCOMPARE(column(1), (QStringList { "", "cousin" }));

    // Remove from the page.
    removeFromPage(1);
    QVERIFY(!account(QStringLiteral("amelie")).found);
    QCOMPARE(column(0), QStringList { "zed" });
    QVERIFY(m_watcher->boxes.isEmpty());
    // The table was right after the removal already; loading it anew shows that the account does
    // not come back from the registry.
    m_page->refresh();
    QVERIFY(settled());
    QCOMPARE(column(0), QStringList { "zed" });
}

void TestUsers::removesFromDialog()
{
    QVERIFY(createUser(QStringLiteral("ann")));
    QVERIFY(createUser(QStringLiteral("bob")));
    QVERIFY(showPage());
    // The loaded page is in name order, so row 1 is bob.
    removeFromDialog(1);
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
    // An empty name opens the form for a new account.
    TaroUserForm form(m_users, m_files, QString());
    QVERIFY(showLoaded(form));
    QCOMPARE(form.windowTitle(), QStringLiteral("User"));
    auto *folders = child<QTableWidget>(&form, "folders");
    QCOMPARE(folders->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        QCOMPARE(folders->item(row, 0)->checkState(), Qt::Checked);
        // The exact flags matter: the cell can be ticked, but neither selected nor edited.
        QCOMPARE(folders->item(row, 0)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        QCOMPARE(folders->item(row, 1)->text(),
            QDir::toNativeSeparators(media(folders->item(row, 0)->text())));
    }
    // An unknown media type has no icon.
    QVERIFY(!folders->item(0, 0)->icon().isNull());
    // Row 0 is A of type video and row 2 is C of type other. The second check asks for sizes
    // because an icon can be non-null and still hold no picture.
    QVERIFY(folders->item(2, 0)->icon().availableSizes().isEmpty());
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("new"));
    child<QPushButton>(&form, "btn_ok")->click();
    // Acceptance may come after click() has returned, so the check keeps events running until the
    // result changes or the wait times out.
    QTRY_COMPARE(form.result(), int(QDialog::Accepted));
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
    // Called directly because createUser() always sends an empty folder list, and this test needs
    // both folders ticked at the start.
    QVERIFY(m_users
                ->createUserAccess(QStringLiteral("ann"), QStringLiteral("pw-ann"), QString(),
                    QStringList { "A", "B" })
                .value());
    TaroUserForm form(m_users, m_files, QStringLiteral("ann"));
    QVERIFY(showLoaded(form));
    auto *folders = child<QTableWidget>(&form, "folders");
    // Both folders are the account's at first.
    for (int row = 0; row < folders->rowCount(); ++row) {
        QCOMPARE(folders->item(row, 0)->checkState(), Qt::Checked);
        // The rectangle is in viewport coordinates, so the click goes to the viewport, 10 pixels
        // in from the left edge to hit the check box. With only B wanted, A is clicked off and B
        // is left alone; with both wanted nothing is clicked, yet saving must still send both.
        const QRect rect = folders->visualItemRect(folders->item(row, 0));
        if (!ticked.contains(folders->item(row, 0)->text()))
            QTest::mouseClick(folders->viewport(), Qt::LeftButton, Qt::NoModifier,
                QPoint(rect.left() + 10, rect.center().y()));
    }
    child<QPushButton>(&form, "btn_ok")->click();
    QTRY_COMPARE(form.result(), int(QDialog::Accepted));
    const Account ann = account(QStringLiteral("ann"));
    // Lists compare in order, so the folders must come back as A, B and not merely as the same
    // set.
    QCOMPARE(ann.folders, ticked);
    // The password was never touched in the form, and saving must not lose it.
    QCOMPARE(ann.password, QStringLiteral("pw-ann"));
}

void TestUsers::marksNameAndButtons()
{
    TaroUserForm form(m_users, m_files, QString());
    QVERIFY(showLoaded(form));
    auto *label = child<QLabel>(&form, "label_name");
    auto *ok = child<QPushButton>(&form, "btn_ok");
    QVERIFY(isRed(label));
    QVERIFY(!ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    // A single character is enough to clear the red mark and enable OK. The remove button stays
    // hidden all the same, as there is no stored account behind this form.
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("x"));
    QVERIFY(!isRed(label));
    QVERIFY(ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
}

void TestUsers::showsMessages_data()
{
    // The columns must exist before any row is added, whether here or by the helpers below.
    addMessageColumns();
    addNoDaemonRows("account", QStringLiteral("ann"));
    QTest::newRow("empty name") << "ann" << false << "empty name"
                                << "Empty Name"
                                << "User name is required!" << -1;
    addRefusalRows(QStringLiteral("ann"), QStringLiteral("bob"));
}

void TestUsers::showsMessages()
{
    const MessageCase message = fetchMessageCase();
    const QString &action = message.action;
    QVERIFY(createUser(QStringLiteral("ann"), QStringLiteral("a")));
    QVERIFY(createUser(QStringLiteral("bob"), QStringLiteral("b")));

    // Only the form gets proxies chosen by the row's dead flag. The accounts are created and read
    // back through m_users, so the checks at the end do not depend on what the form was given.
    TaroUserForm form(users(message.dead), files(message.dead), message.record);
    QVERIFY(showLoaded(form));
    if (action == QLatin1String("empty name")) {
        child<QLineEdit>(&form, "edit_name")->clear();
        // OK is disabled then; the slot still guards.
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("add bob")) {
        // The name is taken, and the password differs on purpose: had the request overwritten bob,
        // his password would read "other" below instead of "pw-bob".
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("bob"));
        child<QLineEdit>(&form, "edit_pass")->setText(QStringLiteral("other"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else {
        refuse(form, action);
    }
    checkMessage(form, message);
    // A refused request changed neither account.
    const Account bob = account(QStringLiteral("bob"));
    QCOMPARE(bob.password, QStringLiteral("pw-bob"));
    QCOMPARE(bob.comment, QStringLiteral("b"));
    // The account ann cannot be expected to be in place after a removal, so her comment is
    // compared for the other actions only.
    if (action != QLatin1String("remove twice"))
        QCOMPARE(account(QStringLiteral("ann")).comment, QStringLiteral("a"));
}

void TestUsers::addsNoRowWithoutComment_data()
{
    addAddedRowColumns();
    // With the comment answered, the page adds the row new with friend beside ann. Without an
    // answer the table keeps ann alone, even though the same calls were made.
    QTest::newRow("comment read") << true << QVariantList { QStringLiteral("friend") }
                                  << QStringList { "ann", "new" }
                                  << QStringList { "note", "friend" };
    QTest::newRow("no reply") << false << QVariantList() << QStringList { "ann" }
                              << QStringList { "note" };
}

void TestUsers::addsNoRowWithoutComment()
{
    checkAddedRow(
        [](QDialog *form) {
            // The password is left empty, which shows as the blank between two commas in the
            // expected create call. That call must come before loadUserComment(new), which
            // supplies the text for the new row.
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("new"));
            child<QLineEdit>(form, "edit_comment")->setText(QStringLiteral("friend"));
        },
        { "listBindingsInfo()", "createUserAccess(new, , friend, [Films, Songs])",
            "loadUserComment(new)" });
}

// Widgets need a QApplication. The include after it is required because a Q_OBJECT class declared
// in a source file has its moc code compiled in here.
TARO_TEST_MAIN_IMPL(QApplication, TestUsers)
#include "tst_users.moc"

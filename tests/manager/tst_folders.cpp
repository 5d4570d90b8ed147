/*
 * Tests the folders page and the folder dialog over D-Bus, partly against a fake whose replies a
 * case can set. folders() hands the RegistryTests base the method names, messages, replies and
 * dialog steps that are particular to folders, and the cases below add what the base does not
 * cover. Many cases make folders with create(), drive the page or a TaroFolderForm through its
 * child widgets, and read the result back with access(). Steps for a dialog opened from the page
 * are queued in m_watcher->scripts before the action that opens it. m_chosen carries a case's pick
 * to the directory dialog that setUpCase() replaces.
 */
#include "manager/tarofolderform.h"
#include "manager/tarofolderspage.h"
#include "registrytests.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>

namespace {

// One folder as the daemon reports it. found is false both for an unknown name and for a failed
// call, so a case that needs to tell the two apart can not use it.
struct Access
{
    bool found = false;
    QString type;
    QString path;
    // Read together with users: true with an empty list means everybody, true with names means
    // only those accounts, and false with an empty list means nobody.
    bool access = false;
    QStringList users;
};

// The folders' registry, and the one folder "Old" of the fake.
RegistryKind folders()
{
    // The values are matched by position, and many neighbours are plain strings, so two swapped
    // entries would still compile and only show up as failing cases.
    return { "loadBindingAccess", "listUsersInfo", "hasBinding", "createBinding", "renameBinding",
        "updateBinding", "removeBinding", "listBindings", "loadBinding",
        "'%1' is already used by another folder!",
        "New name '%1' may have been used by another folder!",
        "Can not update data for folder '%1'!", "Can not remove folder '%1'!", "Old",
        { true, QStringLiteral("video"), QStringLiteral("/m/old"), true, QStringList() },
        { true, QStringList { "ann" }, QStringList { "first" } }, { QStringList { "Old" } },
        { true, QStringLiteral("video"), QStringLiteral("/m/old") }, "/m/old",
        "updateBinding(%1, video, /m/old, true, [])", "New",
        { true, QStringLiteral("video"), QStringLiteral("/m/renamed") }, "/m/renamed",
        // A new folder: its type, name and path.
        [](QDialog *form) {
            // Index 2 is "audio", which is why the expected createBinding call below names that
            // type. The user list is left alone, so the call carries true and an empty list.
            child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("New"));
            child<QLineEdit>(form, "edit_path")->setText(QStringLiteral("/m/new"));
        },
        "New", "createBinding(New, audio, /m/new, true, [])",
        // The folder: another type and path, for nobody.
        [](QDialog *form) {
            child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
            child<QLineEdit>(form, "edit_path")->setText(QStringLiteral("/m/new"));
            auto *users = child<QTableWidget>(form, "users");
            // The fake knows the single account "ann". Unticking its row leaves nobody ticked,
            // which is sent as false with an empty list.
            QCOMPARE(users->rowCount(), 1);
            users->item(0, 0)->setCheckState(Qt::Unchecked);
        },
        "updateBinding(Old, audio, /m/new, false, [])", "New",
        // A folder of the test's own, as video.
        [](QDialog *form, const QString &folder) {
            child<QComboBox>(form, "combo_type")->setCurrentIndex(1);
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("Fresh"));
            child<QLineEdit>(form, "edit_path")->setText(folder);
        },
        "Fresh", "tst-folders", "/files", "table", "btn_del", "btn_add", &newPage<TaroFoldersPage>,
        &newForm<TaroFolderForm> };
}

} // namespace

class TestFolders : public RegistryTests
{
    Q_OBJECT
protected:
    // The directory dialog answers with the folder the case chose.
    void setUpCase() override;
    void tearDownCase() override;
    // Drops the pick of an earlier row, so that it can not answer a later directory dialog by
    // accident.
    void setUpRow() override { m_chosen.clear(); }

public:
    TestFolders()
        : RegistryTests(folders())
    {
    }

private Q_SLOTS:
    void showsFoldersInNameOrder();
    void addsRenamesAndRemovesFromPage();
    void removesFromDialog();
    void proposesNames_data();
    void proposesNames();
    void keepsNameWhenAskingFails();
    void sendsAccess_data();
    void sendsAccess();
    void marksFieldsAndButtons();
    void showsMessages_data();
    void showsMessages();
    void refusesTakenNameOnAdd();
    void reportsMissingAccountsList();
    void refreshLeavesNoEmptyRow();
    void addsNoEmptyRow_data();
    void addsNoEmptyRow();

private:
    Access access(const QString &name);
    // The defaults make a folder that is open to everybody.
    bool create(const QString &name, const QString &type, const QString &path, bool allowed = true,
        const QStringList &users = QStringList());

    QString m_chosen;
};

// The call fills the fields of out through its arguments, while its return value says whether the
// folder is known. Both a valid reply and a true value are needed for found.
Access TestFolders::access(const QString &name)
{
    Access out;
    const QDBusReply<bool> reply
        = m_files->loadBindingAccess(name, out.type, out.path, out.access, out.users);
    out.found = reply.isValid() && reply.value();
    return out;
}

// Makes the directory before the request, because the daemon refuses a path it can not read, as
// the "Folder Not Shared" rows show. The result is false both when the daemon refuses and when the
// call itself fails, so callers wrap it in QVERIFY.
bool TestFolders::create(const QString &name, const QString &type, const QString &path,
    bool allowed, const QStringList &users)
{
    QDir().mkpath(path);
    const QDBusReply<bool> reply = m_files->createBinding(name, type, path, allowed, users);
    return reply.isValid() && reply.value();
}

void TestFolders::setUpCase()
{
    // The lambda reads m_chosen when the dialog is asked for, not when it is installed, so a case
    // may set its pick at any time before the click. A dialog with another caption gets an empty
    // answer, which makes a changed caption fail the cases that choose a path.
    setDirectoryDialog([this](QWidget *, const QString &caption, const QString &) {
        if (caption != QLatin1String("Please Select Directory"))
            return QString();
        return m_chosen;
    });
}

void TestFolders::tearDownCase()
{
    // The installed lambda captures this, so it must not outlive the test object.
    setDirectoryDialog(nullptr);
}

void TestFolders::showsFoldersInNameOrder()
{
    // Created out of order on purpose: Alpha, Mid, Zeta can then come only from sorting, not from
    // the order of creation.
    QVERIFY(create(QStringLiteral("Zeta"), QStringLiteral("audio"), media("zeta")));
    QVERIFY(create(QStringLiteral("Alpha"), QStringLiteral("video"), media("alpha")));
    QVERIFY(create(QStringLiteral("Mid"), QStringLiteral("image"), media("mid")));
    // The page stays disabled until it has been shown and its list loaded.
    QVERIFY(!m_page->isEnabled());
    QVERIFY(showPage());
    QCOMPARE(column(0), (QStringList { "Alpha", "Mid", "Zeta" }));
    // The table shows paths with the platform's separators, whereas the daemon is given and
    // returns the form that media() yields.
    QCOMPARE(column(1),
        (QStringList { QDir::toNativeSeparators(media("alpha")),
            QDir::toNativeSeparators(media("mid")), QDir::toNativeSeparators(media("zeta")) }));
    checkPageLook(QStringLiteral("Path"), 1);

    // A daemon without folders: an empty, enabled table.
    newPage();
    QVERIFY(showPage());
    QCOMPARE(pageTable()->rowCount(), 0);
    QVERIFY(!child<QPushButton>(m_page.get(), "btn_del")->isEnabled());
}

// Takes one folder through add, rename and remove while "Zoo" stays put, checking the daemon and
// the table after each step. The steps build on each other: the rename needs the row that the add
// left at index 1, and the removal needs the renamed one.
void TestFolders::addsRenamesAndRemovesFromPage()
{
    // "Zoo" sorts after both "Movies" and "Films", so a row found below it was appended or kept in
    // place, not sorted in.
    QVERIFY(create(QStringLiteral("Zoo"), QStringLiteral("image"), media("zoo")));
    QVERIFY(m_users
                ->createUserAccess(
                    QStringLiteral("ann"), QStringLiteral("pw"), QString(), QStringList())
                .value());
    QVERIFY(m_users
                ->createUserAccess(
                    QStringLiteral("bob"), QStringLiteral("pw"), QString(), QStringList())
                .value());
    QVERIFY(showPage());

    // Add: type, path from the directory dialog, the proposed name, every account.
    QDir().mkpath(media("Movies"));
    m_chosen = media("Movies");
    m_watcher->scripts << [](QDialog *form) {
        child<QComboBox>(form, "combo_type")->setCurrentIndex(1);
        child<QPushButton>(form, "btn_path")->click();
        // The proposed name depends on an answer from the daemon and arrives after the click
        // returns, so the script waits for it before pressing OK.
        QTRY_COMPARE(child<QLineEdit>(form, "edit_name")->text(), QStringLiteral("Movies"));
        QVERIFY(!child<QPushButton>(form, "btn_remove")->isVisible());
        child<QPushButton>(form, "btn_ok")->click();
    };
    addFromPage();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    Access movies = access(QStringLiteral("Movies"));
    QVERIFY(movies.found);
    QCOMPARE(movies.type, QStringLiteral("video"));
    QCOMPARE(movies.path, media("Movies"));
    QVERIFY(movies.access);
    // "ann" and "bob" both exist and are ticked, yet no names are stored: everybody is kept as an
    // empty list with access true.
    QCOMPARE(movies.users, QStringList());
    // The new row comes last and selected until the next refresh sorts it.
    QCOMPARE(column(0), (QStringList { "Zoo", "Movies" }));
    QCOMPARE(pageTable()->currentRow(), 1);

    // Rename from a double-click on the path, and open it to "bob" only.
    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_name")->text(), QStringLiteral("Movies"));
        QVERIFY(child<QPushButton>(form, "btn_remove")->isVisible());
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("Films"));
        // The button is offered only while the name field still holds the stored name; typing
        // "Films" over "Movies" hides it.
        QVERIFY(!child<QPushButton>(form, "btn_remove")->isVisible());
        QTableWidget *users = child<QTableWidget>(form, "users");
        QCOMPARE(users->rowCount(), 2);
        // Looks the account up by its text, so the case does not depend on the order in which
        // accounts are listed. With "ann" unticked, the list sent is just "bob".
        for (int row = 0; row < 2; ++row) {
            if (users->item(row, 0)->text() == QLatin1String("ann"))
                users->item(row, 0)->setCheckState(Qt::Unchecked);
        }
        child<QPushButton>(form, "btn_ok")->click();
    };
    doubleClickRow(1);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QVERIFY(!access(QStringLiteral("Movies")).found);
    const Access films = access(QStringLiteral("Films"));
    QVERIFY(films.found);
    QCOMPARE(films.users, QStringList { "bob" });
    // The renamed row keeps its place, although "Films" would sort before "Zoo".
    QCOMPARE(column(0), (QStringList { "Zoo", "Films" }));

    // Remove from the page: the daemon's folder and the row go.
    removeFromPage(1);
    QVERIFY(!access(QStringLiteral("Films")).found);
    QCOMPARE(column(0), QStringList { "Zoo" });
    QVERIFY(m_watcher->boxes.isEmpty());

    // Shown again: sorted.
    QVERIFY(create(QStringLiteral("Alpha"), QStringLiteral("audio"), media("alpha")));
    // refresh() returns before the replies are in, so the table is read only after settled().
    m_page->refresh();
    QVERIFY(settled());
    QCOMPARE(column(0), (QStringList { "Alpha", "Zoo" }));
}

void TestFolders::removesFromDialog()
{
    QVERIFY(create(QStringLiteral("One"), QStringLiteral("video"), media("one")));
    QVERIFY(create(QStringLiteral("Two"), QStringLiteral("audio"), media("two")));
    QVERIFY(showPage());
    // The table is sorted by name, so row 0 is "One".
    removeFromDialog(0);
    QVERIFY(!access(QStringLiteral("One")).found);
    QCOMPARE(column(0), QStringList { "Two" });
    // The selection must not move on to "Two", where a second press of the remove button would hit
    // a folder nobody picked.
    QVERIFY(pageTable()->selectedItems().isEmpty());
}

// An empty folder opens the dialog for a new one, otherwise for the stored folder of that name.
// previousPath and typedName are what the fields hold before the directory "chosen" is picked, and
// expected is the name afterwards.
void TestFolders::proposesNames_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("previousPath");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");

    const QStringList none;
    QTest::newRow("free name") << QString() << none << QString() << QString() << "Movies"
                               << "Movies";
    // The plain name is tried first, then numbers from 2 upwards: "Movies" and "Movies 2" are
    // taken, so "Movies 3" is proposed.
    QTest::newRow("Movies and Movies 2 taken")
        << QString() << QStringList { "Movies", "Movies 2" } << QString() << QString() << "Movies"
        << "Movies 3";
    QTest::newRow("all eight taken") << QString()
                                     << QStringList { "Movies", "Movies 2", "Movies 3", "Movies 4",
                                            "Movies 5", "Movies 6", "Movies 7", "Movies 8" }
                                     << QString() << QString() << "Movies"
                                     << "Movies 9";
    // The path "Other" would have proposed "Other", so "Films" must have been typed by hand and
    // survives the new choice.
    QTest::newRow("typed name kept") << QString() << none << "Other"
                                     << "Films"
                                     << "Movies"
                                     << "Films";
    // "Other 3" is the old path's name plus a number, so it counts as an earlier proposal and may
    // be replaced.
    QTest::newRow("numbered proposal replaced") << QString() << none << "Other"
                                                << "Other 3"
                                                << "Movies"
                                                << "Movies";
    // The part after "Other" is not a number, so the name counts as typed and stays.
    QTest::newRow("not a proposal") << QString() << none << "Other"
                                    << "Other x"
                                    << "Movies"
                                    << "Other x";
    // The root directory has no last part to make a name from. The old proposal no longer fits, so
    // the field is emptied rather than left at "Movies".
    QTest::newRow("root empties the name") << QString() << none << "Movies"
                                           << "Movies"
                                           << "/" << QString();
    // The folder's own name is among the taken ones, so choosing its present path again gives
    // "Movies 2" and not "Movies".
    QTest::newRow("own path proposes a number")
        << "Movies" << QStringList { "Movies" } << QString() << QString() << "Movies"
        << "Movies 2";
}

void TestFolders::proposesNames()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, taken);
    QFETCH(QString, previousPath);
    QFETCH(QString, typedName);
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    // All the taken folders share one path, since only their names matter here and the daemon
    // accepts a path twice.
    for (const QString &name : taken)
        QVERIFY(create(name, QStringLiteral("video"), media("Movies")));
    m_chosen = chosen == QLatin1String("/") ? chosen : media(chosen);
    QDir().mkpath(media(chosen));

    TaroFolderForm form(m_files, m_users, folder);
    QVERIFY(showLoaded(form));
    auto *name = child<QLineEdit>(&form, "edit_name");
    auto *path = child<QLineEdit>(&form, "edit_path");
    // The fields are set only after the form has loaded, so a stored record can not overwrite
    // them.
    if (!previousPath.isEmpty())
        path->setText(media(previousPath));
    if (!typedName.isEmpty())
        name->setText(typedName);
    child<QPushButton>(&form, "btn_path")->click();
    QVERIFY(settled(form));
    QCOMPARE(path->text(), QDir::toNativeSeparators(m_chosen));
    QCOMPARE(name->text(), expected);
    // Only the root row expects an empty name, and only there is the label red.
    QCOMPARE(isRed(child<QLabel>(&form, "label_name")), expected.isEmpty());
    // Hidden in each row: a new folder has nothing to remove, and in the "own path" row the name
    // has just changed to "Movies 2".
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    QVERIFY(m_watcher->boxes.isEmpty());
}

// With the folders' proxy dead, the taken names can not be learnt. The chosen path is still
// entered, but the name stays empty and no message box appears.
void TestFolders::keepsNameWhenAskingFails()
{
    TaroFolderForm form(m_deadFiles, m_users, QString());
    QVERIFY(showLoaded(form));
    m_chosen = media("Movies");
    child<QLineEdit>(&form, "edit_name")->setText(QString());
    child<QPushButton>(&form, "btn_path")->click();
    QVERIFY(settled(form));
    QCOMPARE(child<QLineEdit>(&form, "edit_path")->text(), QDir::toNativeSeparators(m_chosen));
    QCOMPARE(child<QLineEdit>(&form, "edit_name")->text(), QString());
    QVERIFY(m_watcher->boxes.isEmpty());
}

// Here flag and allowed are the pair that must reach the daemon. Three rows end as true with an
// empty list: no accounts at all, each account ticked by hand, and allow_all ticked again. Only a
// partial choice sends names, and only an empty one sends false.
void TestFolders::sendsAccess_data()
{
    QTest::addColumn<QStringList>("accounts");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QStringList>("allowed");

    const QStringList three { "ann", "bob", "cid" };
    QTest::newRow("no accounts") << QStringList() << "keep" << true << QStringList();
    QTest::newRow("none ticked") << three << "untick all" << false << QStringList();
    QTest::newRow("some ticked") << three << "tick ann cid" << true << QStringList { "ann", "cid" };
    QTest::newRow("all by hand") << three << "tick all" << true << QStringList();
    QTest::newRow("all by allow_all") << three << "allow all" << true << QStringList();
}

// The text in how steers the clicks and is also searched for account names, so a new account must
// not be named with letters that occur in another row's wording, such as "tick".
void TestFolders::sendsAccess()
{
    QFETCH(QStringList, accounts);
    QFETCH(QString, how);
    QFETCH(bool, flag);
    QFETCH(QStringList, allowed);
    for (const QString &name : accounts)
        QVERIFY(m_users->createUserAccess(name, QStringLiteral("pw"), QString(), QStringList())
                    .value());
    QDir().mkpath(media("Shared"));

    TaroFolderForm form(m_files, m_users, QString());
    QVERIFY(showLoaded(form));
    auto *users = child<QTableWidget>(&form, "users");
    auto *allowAll = child<QCheckBox>(&form, "allow_all");
    QCOMPARE(users->rowCount(), accounts.size());
    // A new folder starts open to everybody.
    QVERIFY(allowAll->isChecked());
    for (int row = 0; row < users->rowCount(); ++row) {
        QCOMPARE(users->item(row, 0)->checkState(), Qt::Checked);
        // The exact flags matter: a row can be ticked, but neither selected nor edited.
        QCOMPARE(users->item(row, 0)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        QVERIFY(!users->item(row, 0)->icon().isNull());
    }
    // Clicks with the mouse instead of calling setCheckState(), so that the path a user takes
    // through the view is tested.
    auto clickCell = [users](int row) {
        const QRect rect = users->visualItemRect(users->item(row, 0));
        // The check box sits at the item's left.
        QTest::mouseClick(users->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(rect.left() + 10, rect.center().y()));
    };
    // Clearing allow_all unticks each row and gives the other rows a common start. "untick all"
    // does nothing more after this, because it does not begin with "tick".
    if (how != QLatin1String("keep")) {
        allowAll->click();
        QVERIFY(!allowAll->isChecked());
        for (int row = 0; row < users->rowCount(); ++row)
            QCOMPARE(users->item(row, 0)->checkState(), Qt::Unchecked);
    }
    if (how == QLatin1String("allow all")) {
        allowAll->click();
    } else if (how.startsWith(QLatin1String("tick"))) {
        for (int row = 0; row < users->rowCount(); ++row) {
            const QString name = users->item(row, 0)->text();
            // "tick ann cid" contains "ann" and "cid" but not "bob", so two of the three rows are
            // clicked.
            const bool tick = how == QLatin1String("tick all") || how.contains(name);
            if (tick)
                clickCell(row);
            QCOMPARE(users->item(row, 0)->checkState(), tick ? Qt::Checked : Qt::Unchecked);
        }
    }
    // Ticking the last row by hand ticks allow_all.
    QCOMPARE(allowAll->isChecked(), flag && allowed.isEmpty());

    // Index 3 is "image", the type read back below.
    child<QComboBox>(&form, "combo_type")->setCurrentIndex(3);
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Shared"));
    child<QLineEdit>(&form, "edit_path")->setText(media("Shared"));
    child<QPushButton>(&form, "btn_ok")->click();
    // The dialog closes only once the daemon has answered, so the result is waited for.
    QTRY_COMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.folderName, QStringLiteral("Shared"));
    const Access shared = access(QStringLiteral("Shared"));
    QVERIFY(shared.found);
    QCOMPARE(shared.type, QStringLiteral("image"));
    QCOMPARE(shared.access, flag);
    QCOMPARE(shared.users, allowed);
}

// Fills the three fields one at a time. A label is red while its field lacks a usable value, and
// OK is enabled only when none is red.
void TestFolders::marksFieldsAndButtons()
{
    TaroFolderForm form(m_files, m_users, QString());
    QVERIFY(showLoaded(form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Folder"));
    auto *type = child<QLabel>(&form, "label_type");
    auto *name = child<QLabel>(&form, "label_name");
    auto *path = child<QLabel>(&form, "label_path");
    auto *ok = child<QPushButton>(&form, "btn_ok");
    auto *combo = child<QComboBox>(&form, "combo_type");
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(0), QStringLiteral("Please select folder type..."));
    // The item data, not the visible text, is the type used with the daemon. "*" marks the
    // placeholder, which must not be saved as a type.
    QCOMPARE(combo->itemData(0).toString(), QStringLiteral("*"));
    QCOMPARE(combo->itemData(1).toString(), QStringLiteral("video"));
    QCOMPARE(combo->itemData(2).toString(), QStringLiteral("audio"));
    QCOMPARE(combo->itemData(3).toString(), QStringLiteral("image"));
    QVERIFY(isRed(type) && isRed(name) && isRed(path));
    QVERIFY(!ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    combo->setCurrentIndex(2);
    QVERIFY(!isRed(type) && isRed(name) && isRed(path));
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("N"));
    QVERIFY(!isRed(name) && isRed(path));
    QVERIFY(!ok->isEnabled());
    // OK does not depend on the path being readable; that is found out on saving, as the "Folder
    // Not Shared" rows show.
    child<QLineEdit>(&form, "edit_path")->setText(QStringLiteral("/p"));
    QVERIFY(!isRed(path));
    QVERIFY(ok->isEnabled());
    // Going back to the placeholder must mark the type again and disable OK, although the other
    // two fields are still filled.
    combo->setCurrentIndex(0);
    QVERIFY(isRed(type));
    QVERIFY(!ok->isEnabled());
}

// Each row names the record to open, whether the daemon is dead, the action, and the title and
// text of the box. The action strings are matched literally in showsMessages(), so a new one needs
// a branch there unless refuse() knows it.
void TestFolders::showsMessages_data()
{
    addMessageColumns();
    addNoDaemonRows("folder", QStringLiteral("Old"));
    QTest::newRow("empty fields") << "Old" << false << "empty path"
                                  << "Empty Fields"
                                  << "Please input folder name and path!" << -1;
    QTest::newRow("no folder type") << "Old" << false << "placeholder type"
                                    << "No Folder Type"
                                    << "Please select proper folder type!" << -1;
    addRefusalRows(QStringLiteral("Old"), QStringLiteral("Other"));
    const QString notShared = QStringLiteral(
        "The server can not read the folder '%1'. Check that it exists and that the account the "
        "server runs under may open it.");
    QTest::newRow("new folder, no such path")
        << QString() << false << "add Fresh at absent"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("absent")) << -1;
    // The path exists here but is a file, and it is refused with the same text as a missing one.
    QTest::newRow("new folder, a file")
        << QString() << false << "add Fresh at a file"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("a-file")) << -1;
    // The same check applies when an existing folder is given a new path.
    QTest::newRow("folder moved to no such path")
        << "Old" << false << "move to absent"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("absent")) << -1;
}

void TestFolders::showsMessages()
{
    const MessageCase message = fetchMessageCase();
    const QString &action = message.action;
    QVERIFY(create(QStringLiteral("Old"), QStringLiteral("video"), media("old")));
    QVERIFY(create(QStringLiteral("Other"), QStringLiteral("audio"), media("other")));
    // Taken before the form acts, for the comparison at the end.
    const Access old = access(QStringLiteral("Old"));

    TaroFolderForm form(files(message.dead), users(message.dead), message.record);
    QVERIFY(showLoaded(form));
    if (action == QLatin1String("empty path")) {
        child<QLineEdit>(&form, "edit_path")->clear();
        // OK is disabled then; the slot still guards.
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("placeholder type")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(0);
        // OK can not be clicked with the placeholder chosen. The slot is looked up by name at run
        // time, so renaming it would still compile and then show no box.
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("add Other")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(1);
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Other"));
        child<QLineEdit>(&form, "edit_path")->setText(media("new"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action.startsWith(QLatin1String("add Fresh"))) {
        // Opening for writing creates the file that the "a file" row points to. "absent" is not
        // created, which is what the other row relies on.
        QFile file(media("a-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(1);
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Fresh"));
        child<QLineEdit>(&form, "edit_path")
            ->setText(media(action.endsWith(QLatin1String("absent")) ? "absent" : "a-file"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("move to absent")) {
        child<QLineEdit>(&form, "edit_path")->setText(media("absent"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else {
        refuse(form, action);
    }
    checkMessage(form, message);
    // Neither folder was changed by a refused request.
    if (action != QLatin1String("remove twice")) {
        // "remove twice" is left out because there "Old" really is gone by now.
        const Access now = access(QStringLiteral("Old"));
        QCOMPARE(now.path, old.path);
        QCOMPARE(now.type, old.type);
        QCOMPARE(access(QStringLiteral("Other")).path, media("other"));
        QCOMPARE(access(QStringLiteral("Other")).type, QStringLiteral("audio"));
        QVERIFY(!access(QStringLiteral("Fresh")).found);
    }
}

void TestFolders::refusesTakenNameOnAdd()
{
    // Type, path and access all differ from what the dialog sends below, so an overwritten folder
    // would show in each of them.
    QVERIFY(create(QStringLiteral("Movies"), QStringLiteral("video"), media("movies"), false));
    QVERIFY(showPage());
    m_watcher->scripts << [this](QDialog *form) {
        child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("Movies"));
        child<QLineEdit>(form, "edit_path")->setText(media("elsewhere"));
        child<QPushButton>(form, "btn_ok")->click();
        // The refusal arrives later, so the script waits for the box. The dialog stays open after
        // it and must be rejected, or addFromPage() would not come back.
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        form->reject();
    };
    addFromPage();
    QCOMPARE(m_watcher->boxes,
        QStringList {
            ModalWatcher::box("Duplicated Name", "'Movies' is already used by another folder!") });
    const Access movies = access(QStringLiteral("Movies"));
    QCOMPARE(movies.type, QStringLiteral("video"));
    QCOMPARE(movies.path, media("movies"));
    QVERIFY(!movies.access);
    // The cancelled add leaves no second row behind.
    QCOMPARE(column(0), QStringList { "Movies" });
}

void TestFolders::reportsMissingAccountsList()
{
    QVERIFY(create(QStringLiteral("Old"), QStringLiteral("video"), media("old")));
    // Only the accounts' proxy is dead. The folder itself could be loaded, but without the account
    // list the dialog reports the failure and closes itself as rejected.
    TaroFolderForm form(m_files, m_deadUsers, QStringLiteral("Old"));
    form.show();
    QTRY_COMPARE(
        m_watcher->boxes, QStringList { ModalWatcher::box(kUnreachableTitle, kUnreachableText) });
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
}

// The fake lists "Old" but holds back its details. A row must not appear before its details do, so
// the table stays empty while the page is already enabled.
void TestFolders::refreshLeavesNoEmptyRow()
{
    m_fake.answer(QStringLiteral("listBindings"), { QStringList { "Old" } });
    m_fake.withhold(QStringLiteral("loadBinding"));
    QVERIFY(putPageOnFake());
    // Waits until the details have been asked for; checked earlier, an empty table would prove
    // nothing.
    QTRY_COMPARE(m_fake.calls(), (QStringList { "listBindings()", "loadBinding(Old)" }));
    QVERIFY(m_page->isEnabled());
    QCOMPARE(pageTable()->rowCount(), 0);
    QVERIFY(m_watcher->boxes.isEmpty());
}

// The first column says whether the read-back of the new folder is answered, the second what the
// reply holds, and the last two the names and paths the table must show.
void TestFolders::addsNoEmptyRow_data()
{
    addAddedRowColumns();
    QTest::newRow("read back") << true
                               << QVariantList { true, QStringLiteral("audio"),
                                      QStringLiteral("/m/new") }
                               << QStringList { "Old", "New" }
                               << QStringList { "/m/old", "/m/new" };
    // The reply's boolean is not looked at: the row still names the folder.
    QTest::newRow("read back as unknown")
        << true << QVariantList { false, QString(), QString() } << QStringList { "Old", "New" }
        << QStringList { "/m/old", "" };
    // The folder was created, but without its details no row is added for it.
    QTest::newRow("no reply") << false << QVariantList() << QStringList { "Old" }
                              << QStringList { "/m/old" };
}

void TestFolders::addsNoEmptyRow()
{
    // The calls must come in this order: the accounts when the dialog opens, the creation on OK,
    // then the read-back of "New" alone. "Old" is not loaded again.
    checkAddedRow(
        [](QDialog *form) {
            child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("New"));
            child<QLineEdit>(form, "edit_path")->setText(QStringLiteral("/m/new"));
        },
        { "listUsersInfo()", "createBinding(New, audio, /m/new, true, [])", "loadBinding(New)" });
}

// The Q_OBJECT class is declared in this .cpp, so the moc output has to be included here for its
// meta-object to be defined.
TARO_TEST_MAIN_IMPL(QApplication, TestFolders)
#include "tst_folders.moc"

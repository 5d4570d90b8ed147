/*
 * Tests the account registry against a real settings store: accounts are created or written there
 * by hand, loaded, changed, saved, and read back through a second registry or straight from the
 * stored text. Passwords are held in the store between "{{" and "}}", sealed with an RSA key that
 * comes from a setting or from a shipped default. The later tests attach a folder registry to the
 * accounts and check that folder access follows a rename or a removal. The tests share one store,
 * so each starts by clearing it.
 */
#include "core/tarorsakey.h"
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QtTest>

// The private helpers bypass the registry and touch the "users" array directly, so a test can
// check what a save really wrote, or prepare input that the registry itself would refuse to
// create. Slots ending in _data supply the rows for the slot of the same name without that ending.
class TestUsers : public QObject
{
    Q_OBJECT

private:
    // Returns the raw stored text of one array element, markers included. The index is the
    // position in the array, counted from 0, not the account id. A missing key reads as an empty
    // string, so a comparison must expect actual text to prove that something was saved.
    static QString storedPassword(int index)
    {
        TaroSettings settings;
        settings.beginReadArray(QStringLiteral("users"));
        settings.setArrayIndex(index);
        const QString value = settings.value(QStringLiteral("password")).toString();
        settings.endArray();
        return value;
    }

    // An id is a QVariant so that a row can hold a number, text that is no number, or nothing at
    // all.
    struct Element
    {
        QVariant id;
        QString name;
        QString password;
    };

    // Writes the array as given, with no check of ids, names or passwords. The settings object
    // ends with the function, before the caller loads a registry from the same store.
    static void writeUsers(const QList<Element> &elements)
    {
        TaroSettings settings;
        settings.beginWriteArray(QStringLiteral("users"), elements.size());
        for (int i = 0; i < elements.size(); ++i) {
            settings.setArrayIndex(i);
            // An invalid QVariant leaves the key out altogether, which is how a test gets an
            // account with no stored id.
            if (elements.at(i).id.isValid())
                settings.setValue(QStringLiteral("id"), elements.at(i).id);
            settings.setValue(QStringLiteral("name"), elements.at(i).name);
            settings.setValue(QStringLiteral("password"), elements.at(i).password);
        }
        settings.endArray();
    }

    // Gives the key without surrounding whitespace, so that it compares equal to what the registry
    // reads from the settings. An unreadable file gives an empty array.
    static QByteArray testKeyText()
    {
        QFile file(
            QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/keys/pin-test-private.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }

private slots:
    // Qt Test runs this before every test function and again before every data row, so accounts or
    // a private key stored by one row can't reach the next.
    void init() { TaroSettings().clear(); }

    void emptyArrayLoadsNoAccounts()
    {
        TaroUserRegistry users;
        users.load();
        QCOMPARE(users.userCount(), 0);
        QCOMPARE(users.createUser(QStringLiteral("first"), QString()).id(), 1);
    }

    // The longest rows sit exactly on the limit of the shipped key: its block is 128 bytes, of
    // which 11 go to padding, leaving 117. The limit counts UTF-8 bytes and not characters: 58
    // two-byte letters and one "x" make 58 * 2 + 1 = 117.
    void sealsAndReopensPasswords_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("empty") << QString();
        QTest::newRow("short") << QStringLiteral("secret");
        QTest::newRow("117 ascii bytes") << QString(117, QLatin1Char('p'));
        QTest::newRow("117 utf-8 bytes") << QString(58, QChar(0xe9)) + QLatin1Char('x');
        QTest::newRow("outside the bmp") << QStringLiteral("k\U0001F511y");
    }

    void sealsAndReopensPasswords()
    {
        QFETCH(QString, password);
        {
            // The inner scope ends the first registry before the store is read, so the password
            // checked below can come from nowhere but the settings.
            TaroUserRegistry users;
            QVERIFY(!users.createUser(QStringLiteral("alice"), password).isNull());
            users.save();
        }
        const QString stored = storedPassword(0);
        QVERIFY(stored.startsWith(QLatin1String("{{")) && stored.endsWith(QLatin1String("}}")));
        // An empty password is stored as bare markers with no block between them. Any other length
        // gives one 128-byte block, which is 172 characters in base64, and the 4 marker characters
        // make 176.
        if (password.isEmpty())
            QCOMPARE(stored, QStringLiteral("{{}}"));
        else
            QCOMPARE(stored.size(), 176);

        TaroUserRegistry reloaded;
        reloaded.load();
        QCOMPARE(reloaded.findUser(QStringLiteral("alice")).password(), password);
    }

    // Both rows are one byte over the limit of 117. The second has just 59 characters, but 59 * 2
    // = 118 bytes, so a check on the character count would let it through.
    void refusesPasswordsTooLongToSeal_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("118 ascii bytes") << QString(118, QLatin1Char('p'));
        QTest::newRow("118 utf-8 bytes") << QString(59, QChar(0xe9));
    }

    // The limit holds on both ways in. A refused creation returns a null account and adds nothing,
    // and a refused change returns false and leaves the old password in force.
    void refusesPasswordsTooLongToSeal()
    {
        QFETCH(QString, password);
        TaroUserRegistry users;
        QVERIFY(users.createUser(QStringLiteral("alice"), password).isNull());
        QCOMPARE(users.userCount(), 0);

        TaroUser bob = users.createUser(QStringLiteral("bob"), QStringLiteral("old"));
        QVERIFY(!bob.setPassword(password));
        QCOMPARE(bob.password(), QStringLiteral("old"));
    }

    // Text counts as sealed when it both starts with "{{" and ends with "}}". The rows with
    // markers inside or with the opening one alone fail one of these conditions and must be taken
    // as clear text, unchanged.
    void readsStoredPasswordForms_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("password");
        QTest::newRow("clear text") << QStringLiteral("plain") << QStringLiteral("plain");
        QTest::newRow("empty markers") << QStringLiteral("{{}}") << QString();
        QTest::newRow("markers inside") << QStringLiteral("a{{b}}") << QStringLiteral("a{{b}}");
        QTest::newRow("open marker only") << QStringLiteral("{{x") << QStringLiteral("{{x");
        QTest::newRow("nothing stored") << QString() << QString();
    }

    void readsStoredPasswordForms()
    {
        QFETCH(QString, stored);
        QFETCH(QString, password);
        writeUsers({ { 1, QStringLiteral("alice"), stored } });
        TaroUserRegistry users;
        users.load();
        QCOMPARE(users.findUser(QStringLiteral("alice")).password(), password);

        // Whatever was read is written sealed by the next save.
        users.save();
        const QString saved = storedPassword(0);
        QVERIFY(saved.startsWith(QLatin1String("{{")) && saved.endsWith(QLatin1String("}}")));
        // Clear text must have changed form. Empty passwords are exempt because stored "{{}}" is
        // saved as "{{}}" again.
        QVERIFY(password.isEmpty() || saved != stored);
        TaroUserRegistry reloaded;
        reloaded.load();
        QCOMPARE(reloaded.findUser(QStringLiteral("alice")).password(), password);
    }

    // The rows hold what stands between the markers; the test adds the markers itself. They fail
    // at different stages: a proper block for a different key, 128 bytes that were never sealed,
    // and text that can't be decoded to a block.
    void unopenablePasswordDisablesLogin_data()
    {
        QTest::addColumn<QString>("sealed");
        TaroRsaKey other;
        other.generate();
        QTest::newRow("sealed with another key") << other.encryptText(QStringLiteral("secret"));
        QTest::newRow("damaged block") << QString::fromLatin1(QByteArray(128, 'x').toBase64());
        QTest::newRow("not base64") << QStringLiteral("!!!");
    }

    void unopenablePasswordDisablesLogin()
    {
        QFETCH(QString, sealed);
        const QString stored = QStringLiteral("{{") + sealed + QStringLiteral("}}");
        writeUsers({ { 1, QStringLiteral("alice"), stored } });
        // The logger must exist before load(), which is when the message is written.
        TaroRecordingLogger logger;
        TaroUserRegistry users;
        users.load();
        TaroUser alice = users.findUser(QStringLiteral("alice"));
        QVERIFY(!alice.isNull());
        // The password must not come back empty, as that would turn a locked account into one with
        // no password.
        QVERIFY(!alice.password().isEmpty());
        QVERIFY(alice.password() != QStringLiteral("secret"));
        QVERIFY(logger.contains(QStringLiteral("can't open the password of user 'alice', its "
                                               "login is disabled until a new password is set")));

        // The stored form survives a save, so the right key can still open it later.
        users.save();
        QCOMPARE(storedPassword(0), stored);

        // The handle returned by findUser() works on the registry's own record: a password set
        // through it is what the next save writes. Setting one also ends the locked state, so the
        // old sealed text is replaced.
        QVERIFY(alice.setPassword(QStringLiteral("fresh")));
        users.save();
        QVERIFY(storedPassword(0) != stored);
        TaroUserRegistry reloaded;
        reloaded.load();
        QCOMPARE(reloaded.findUser(QStringLiteral("alice")).password(), QStringLiteral("fresh"));
    }

    // Goes from the test key to the shipped one. The setting is stored before the registry is
    // created, and the limit and the stored length then show which key was used.
    void keyComesFromSettingWithShippedDefault()
    {
        const QByteArray keyText = testKeyText();
        QVERIFY(!keyText.isEmpty());
        TaroSettings().setValue(
            QLatin1String(TaroUserRegistry::kPrivateKeySetting), QString::fromLatin1(keyText));
        QCOMPARE(TaroUserRegistry::privateKeyText(), keyText);
        {
            TaroUserRegistry users;
            // A 512-bit key seals at most 53 bytes.
            QVERIFY(
                users.createUser(QStringLiteral("long"), QString(54, QLatin1Char('p'))).isNull());
            QVERIFY(!users.createUser(QStringLiteral("alice"), QStringLiteral("secret")).isNull());
            users.save();
        }
        // The test key has a 64-byte block, which takes 88 characters in base64; the 4 are the
        // markers. With the shipped key this would be 176.
        QCOMPARE(storedPassword(0).size(), 4 + 88);
        {
            TaroUserRegistry users;
            users.load();
            QCOMPARE(users.findUser(QStringLiteral("alice")).password(), QStringLiteral("secret"));
        }

        // Back to the shipped key: the password no longer opens and the account is locked.
        TaroSettings().remove(QLatin1String(TaroUserRegistry::kPrivateKeySetting));
        TaroUserRegistry shipped;
        shipped.load();
        QVERIFY(shipped.findUser(QStringLiteral("alice")).password() != QStringLiteral("secret"));
        QVERIFY(!shipped.findUser(QStringLiteral("alice")).password().isEmpty());
    }

    // The line is written to the file by hand because the settings class may put quotes around a
    // value when it saves one, while a person editing the file may not.
    void keyTextMayBeWrittenUnquoted()
    {
        const QByteArray keyText = testKeyText();
        {
            // Puts the clearing done by init() on disk first, so that no pending write can land
            // later on top of the file written below.
            TaroSettings settings;
            settings.sync();
        }
        QFile file(TaroSettings::filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[server]\nkey.proc.private=" + keyText + "\n");
        file.close();
        QCOMPARE(TaroUserRegistry::privateKeyText(), keyText);
    }

    // The next id is the highest stored one plus 1, here 5 + 1 = 6. The gap from 2 to 4 is not
    // filled.
    void nextIdFollowsHighestStoredId()
    {
        writeUsers(
            { { 1, QStringLiteral("a"), QString() }, { 5, QStringLiteral("b"), QString() } });
        TaroUserRegistry users;
        users.load();
        QCOMPARE(users.userIds(), QList<int>({ 1, 5 }));
        QCOMPARE(users.createUser(QStringLiteral("c"), QString()).id(), 6);
    }

    // The first account with an id keeps it, so "a" stays 3. The second 3, the missing id, the
    // text "x" and the 0 are all unusable, and those four accounts get 4 to 7 instead of being
    // dropped.
    void givesFreshIdsToDuplicateOrMissingIds()
    {
        TaroRecordingLogger logger;
        writeUsers({ { 3, QStringLiteral("a"), QString() }, { 3, QStringLiteral("b"), QString() },
            { QVariant(), QStringLiteral("c"), QString() },
            { QStringLiteral("x"), QStringLiteral("d"), QString() },
            { 0, QStringLiteral("e"), QString() } });
        TaroUserRegistry users;
        users.load();
        QCOMPARE(users.userCount(), 5);
        QCOMPARE(users.userId(QStringLiteral("a")), 3);
        QCOMPARE(users.userIds(), QList<int>({ 3, 4, 5, 6, 7 }));
        QVERIFY(
            logger.contains(QStringLiteral("user 'b' had a missing or duplicate id, given id 4")));

        // The new ids must be saved with the accounts, so that a reload gives each name the same
        // id and doesn't number them afresh.
        users.save();
        TaroUserRegistry reloaded;
        reloaded.load();
        QCOMPARE(reloaded.userCount(), 5);
        for (const QString &name : QStringList { "a", "b", "c", "d", "e" })
            QCOMPARE(reloaded.userId(name), users.userId(name));
    }

    // Loading accepts a duplicate name, unlike createUser(). Both accounts stay in the list, but a
    // lookup by name reaches the one stored last.
    void sameNameTwiceFindsTheLater()
    {
        writeUsers({ { 1, QStringLiteral("a"), QStringLiteral("one") },
            { 2, QStringLiteral("a"), QStringLiteral("two") } });
        TaroUserRegistry users;
        users.load();
        QCOMPARE(users.findUser(QStringLiteral("a")).password(), QStringLiteral("two"));
        QCOMPARE(users.users().size(), 2);
    }

    void refusesInvalidNewAccounts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::newRow("empty name") << QString() << QStringLiteral("x");
        QTest::newRow("taken name") << QStringLiteral("alice") << QStringLiteral("x");
        QTest::newRow("password too long")
            << QStringLiteral("bob") << QString(200, QLatin1Char('x'));
    }

    void refusesInvalidNewAccounts()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        TaroUserRegistry users;
        const TaroUser alice = users.createUser(QStringLiteral("alice"), QStringLiteral("a"));
        QVERIFY(users.createUser(name, password).isNull());
        QCOMPARE(users.userCount(), 1);
        // The row with the taken name must neither replace nor alter the account that holds it.
        QCOMPARE(users.findUser(QStringLiteral("alice")), alice);
        // The refused attempt used no id.
        QCOMPARE(users.createUser(QStringLiteral("carol"), QString()).id(), 2);
    }

    // Renaming to the current name succeeds and changes nothing. Names are case-sensitive, so
    // "Alice" is a different, free name while "alice" exists.
    void renamesAccounts_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("finalName");
        QTest::newRow("own name") << QStringLiteral("alice") << true << QStringLiteral("alice");
        QTest::newRow("taken") << QStringLiteral("bob") << false << QStringLiteral("alice");
        QTest::newRow("empty") << QString() << false << QStringLiteral("alice");
        QTest::newRow("new") << QStringLiteral("carol") << true << QStringLiteral("carol");
        QTest::newRow("other case") << QStringLiteral("Alice") << true << QStringLiteral("Alice");
    }

    void renamesAccounts()
    {
        QFETCH(QString, newName);
        QFETCH(bool, accepted);
        QFETCH(QString, finalName);
        TaroUserRegistry users;
        TaroUser alice = users.createUser(QStringLiteral("alice"), QStringLiteral("a"));
        const TaroUser bob = users.createUser(QStringLiteral("bob"), QStringLiteral("b"));
        QCOMPARE(alice.rename(newName), accepted);
        QCOMPARE(alice.name(), finalName);
        QCOMPARE(users.findUser(finalName), alice);
        QCOMPARE(users.findUser(QStringLiteral("bob")), bob);
        // After a real change the old name must find nothing, or the account could be reached
        // under both names.
        if (finalName != QLatin1String("alice"))
            QVERIFY(users.findUser(QStringLiteral("alice")).isNull());
    }

    // Removing an unknown name reports false and -1 stands for "no such account". The handle taken
    // before the removal is used again after it, so the record must outlive its place in the
    // registry.
    void removesAccounts()
    {
        TaroUserRegistry users;
        const TaroUser alice = users.createUser(QStringLiteral("alice"), QStringLiteral("a"));
        QVERIFY(!users.removeUser(QStringLiteral("nobody")));
        QVERIFY(users.removeUser(QStringLiteral("alice")));
        QCOMPARE(users.userCount(), 0);
        QCOMPARE(users.userId(QStringLiteral("alice")), -1);
        // A session still holding the account keeps a usable record.
        QCOMPARE(alice.name(), QStringLiteral("alice"));
        // Ids are not given again while the registry lives.
        QCOMPARE(users.createUser(QStringLiteral("alice"), QString()).id(), 2);
    }

    void convertsIdsAndNames()
    {
        TaroUserRegistry users;
        users.createUser(QStringLiteral("alice"), QString());
        users.createUser(QStringLiteral("bob"), QString());
        // Unknown ids and names are skipped without an error. The names come back as alice, bob
        // although the ids were passed as 2, 1, so the order of the argument is not kept.
        QCOMPARE(users.userNames({ 2, 1, 99 }), QStringList({ "alice", "bob" }));
        QCOMPARE(users.userIdSet({ "bob", "ghost" }), QSet<int>({ 2 }));
    }

    // Folder permissions across account changes.
    void accountChangesKeepFolderPermissions_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("moviesAdmits");
        QTest::addColumn<QStringList>("moviesRefuses");
        QTest::addColumn<QStringList>("sharedAdmits");
        QTest::newRow("rename") << QStringLiteral("rename") << QStringList { "carol" }
                                << QStringList { "alice", "bob" } << QStringList { "carol", "bob" };
        QTest::newRow("remove") << QStringLiteral("remove") << QStringList {}
                                << QStringList { "alice", "bob" } << QStringList { "bob" };
    }

    void accountChangesKeepFolderPermissions()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, moviesAdmits);
        QFETCH(QStringList, moviesRefuses);
        QFETCH(QStringList, sharedAdmits);
        QTemporaryDir dir;
        {
            TaroUserRegistry users;
            // The folder registry keeps working with the accounts it was given by pointer, so it
            // is declared after them and destroyed before them.
            TaroFileRegistry files(&users);
            TaroUser alice = users.createUser(QStringLiteral("alice"), QStringLiteral("a"));
            users.createUser(QStringLiteral("bob"), QStringLiteral("b"));
            files.createBinding(QStringLiteral("Movies"), dir.path(), QStringLiteral("video"))
                .setAllowedUsers({ "alice" });
            files.createBinding(QStringLiteral("Shared"), dir.path(), QStringLiteral("video"))
                .setAllowedUsers({ "alice", "bob" });
            // No list is set here, which leaves the folder open to every account; bob's access to
            // it is checked as the contrast to an emptied list.
            files.createBinding(QStringLiteral("Open"), dir.path(), QStringLiteral("video"));
            // Both registries are saved before the change. Afterwards the test saves just the
            // accounts, so the stored folders have to be brought up to date without a call to
            // files.save() from here.
            files.save();
            users.save();

            if (change == QLatin1String("rename"))
                QVERIFY(alice.rename(QStringLiteral("carol")));
            else
                QVERIFY(users.removeUser(QStringLiteral("alice")));
            users.save();

            const auto check = [&](const TaroFileRegistry &registry) {
                const TaroFolderBinding movies = registry.findBinding(QStringLiteral("Movies"));
                for (const QString &name : moviesAdmits)
                    QVERIFY2(movies.isAccessibleBy(name), qPrintable(name));
                for (const QString &name : moviesRefuses)
                    QVERIFY2(!movies.isAccessibleBy(name), qPrintable(name));
                const TaroFolderBinding shared = registry.findBinding(QStringLiteral("Shared"));
                for (const QString &name : sharedAdmits)
                    QVERIFY2(shared.isAccessibleBy(name), qPrintable(name));
                QVERIFY(registry.findBinding(QStringLiteral("Open"))
                            .isAccessibleBy(QStringLiteral("bob")));
            };
            check(files);
            // A failed QVERIFY2 inside the lambda returns from the lambda alone, so the test has
            // to ask for the failure and stop itself.
            if (QTest::currentTestFailed())
                return;
        }
        // The stored form after the change, without any further save of the folders.
        TaroUserRegistry users;
        // Accounts are loaded before folders, so that the names in the allow lists can be matched
        // to existing accounts.
        users.load();
        TaroFileRegistry files(&users);
        files.load();
        const TaroFolderBinding movies = files.findBinding(QStringLiteral("Movies"));
        for (const QString &name : moviesAdmits)
            QVERIFY2(movies.isAccessibleBy(name), qPrintable(name));
        for (const QString &name : moviesRefuses)
            QVERIFY2(!movies.isAccessibleBy(name), qPrintable(name));
        // Compares the whole list, so a leftover "alice" beside "carol", or in the list that
        // should be empty, fails even if access is right.
        QCOMPARE(movies.allowedUsers(), moviesAdmits);
        for (const QString &name : sharedAdmits)
            QVERIFY(files.findBinding(QStringLiteral("Shared")).isAccessibleBy(name));
        QVERIFY(files.findBinding(QStringLiteral("Open")).isAccessibleBy(QStringLiteral("bob")));
    }

    // Dropping the unknown name "ghost" leaves no one on the list. The folder must then load
    // disabled, since an empty list taken as "no restriction" would admit bob.
    void folderNamingOnlyRemovedAccountsLoadsClosed()
    {
        writeUsers({ { 1, QStringLiteral("bob"), QString() } });
        TaroSettings settings;
        settings.beginWriteArray(QStringLiteral("folders"), 1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("name"), QStringLiteral("Movies"));
        settings.setValue(QStringLiteral("path"), QStringLiteral("/tmp"));
        settings.setValue(QStringLiteral("allow"), QStringList { "ghost" });
        settings.endArray();
        // This settings object is still alive when the registries load, so its values are written
        // out explicitly.
        settings.sync();

        TaroUserRegistry users;
        users.load();
        TaroFileRegistry files(&users);
        files.load();
        const TaroFolderBinding movies = files.findBinding(QStringLiteral("Movies"));
        QVERIFY(!movies.isEnabled());
        QVERIFY(!movies.isAccessibleBy(QStringLiteral("bob")));
    }
};

// The class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// after it.
TARO_TEST_MAIN(TestUsers)
#include "tst_users.moc"

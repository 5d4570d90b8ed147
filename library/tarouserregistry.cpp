/*
 * Reads accounts from a settings array, holds them in memory and writes them back with their
 * passwords sealed by an RSA key. Two indexes, by id and by name, hold handles to the same
 * records, so both must change together. m_lock guards the indexes and the next free id; where a
 * record's own lock is needed too, it is taken inside m_lock. Creating, renaming or removing an
 * account changes memory only, and save() puts the result in the settings. Signals go out after
 * m_lock is released.
 */
#include "library/tarouserregistry.h"

#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "core/tarorsakey.h"
#include "core/tarosettings.h"
#include "library/tarosettingsaccess.h"

#include <QRandomGenerator>

#include <algorithm>

const char TaroUserRegistry::kPrivateKeySetting[] = "server/key.proc.private";

namespace {

const QByteArray kTag("proc-auth");

const QString kUsersArray = QStringLiteral("users");
const QString kIdKey = QStringLiteral("id");
const QString kNameKey = QStringLiteral("name");
const QString kPasswordKey = QStringLiteral("password");
const QString kCommentKey = QStringLiteral("comment");
const QString kSealOpen = QStringLiteral("{{");
const QString kSealClose = QStringLiteral("}}");

// An account as it was read, before its id is settled. The password is in clear text; unopened is
// filled only when opening the stored form failed.
struct StoredAccount
{
    int id = 0;
    QString name;
    QString password;
    QString comment;
    QString unopened;
};

// A password nobody can send: an account whose stored password does not open must not
// fall back to the empty one.
QString unguessablePassword()
{
    // Eight 32-bit words make 32 random bytes, which base64 turns into 44 characters.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toBase64());
}

} // namespace

// A key text in the settings wins over the configuration option; one of nothing but white space
// counts as not set.
QByteArray TaroUserRegistry::privateKeyText()
{
    const QVariant stored = TaroSettings().value(QLatin1String(kPrivateKeySetting));
    // An unquoted key text in the INI file reads as a list, split at its commas.
    const QString text = stored.type() == QVariant::StringList
        ? stored.toStringList().join(QLatin1Char(','))
        : stored.toString();
    if (!text.trimmed().isEmpty())
        return text.toUtf8();
    return TaroConfig::option("key.proc.private").toUtf8();
}

TaroUserRegistry::TaroUserRegistry(QObject *parent)
    : QObject(parent)
    , m_openingKey(new TaroRsaKey)
    , m_sealingKey(new TaroRsaKey)
{
    // The one private key text serves both directions: the private key opens stored passwords, its
    // public part seals new ones.
    const QByteArray keyText = privateKeyText();
    m_openingKey->loadPrivateKey(keyText);
    m_sealingKey->loadPublicKey(keyText);
    if (m_openingKey->modulusHex().isEmpty())
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't load the account key, passwords can't be stored"));
}

TaroUserRegistry::~TaroUserRegistry() = default;

void TaroUserRegistry::load(TaroSettings *given)
{
    // Reading and decrypting fill a local list first, so m_lock is not held during that slow work
    // and readers keep the old accounts until the swap below.
    QList<StoredAccount> stored;
    {
        TaroSettingsAccess settings(given);
        const int count = settings->beginReadArray(kUsersArray);
        for (int i = 0; i < count; ++i) {
            settings->setArrayIndex(i);
            StoredAccount account;
            account.id = settings->value(kIdKey).toInt();
            account.name = settings->value(kNameKey).toString();
            account.comment = settings->value(kCommentKey).toString();
            const QString password = settings->value(kPasswordKey).toString();
            // Four characters are the two pairs of braces alone. "{{abc}}" has 7, so the sealed
            // text is the 3 from position 2; "{{}}" leaves none and the password stays empty. Text
            // without the braces is taken as a clear-text password.
            if (password.size() >= 4 && password.startsWith(kSealOpen)
                && password.endsWith(kSealClose)) {
                const QString sealed = password.mid(2, password.size() - 4);
                if (!sealed.isEmpty()) {
                    account.password = m_openingKey->decryptText(sealed);
                    // An empty result can only mean failure here, because save() writes an empty
                    // password as "{{}}" and never encrypts it.
                    if (account.password.isEmpty()) {
                        // Kept with its braces, so that save() can write it back unchanged.
                        account.unopened = password;
                        account.password = unguessablePassword();
                        taroLog(kTag, TaroLogWarning,
                            QStringLiteral("can't open the password of user '%1', its login "
                                           "is disabled until a new password is set")
                                .arg(account.name));
                    }
                }
            } else {
                account.password = password;
            }
            stored << account;
        }
        settings->endArray();
    }

    // New records are built from here on; handles given out before this load keep the old ones.
    QWriteLocker lock(&m_lock);
    m_byName.clear();
    m_byId.clear();
    m_nextId = 1;
    // The first pass moves m_nextId past every valid id in the list, so an id given out in the
    // second pass can't clash with one further down. Stored ids 3, 0, 3, 7 set m_nextId to 8, and
    // the accounts end up as 3, 8, 9, 7, with 10 next.
    QSet<int> taken;
    for (const StoredAccount &account : qAsConst(stored)) {
        if (account.id >= 1 && !taken.contains(account.id)) {
            taken.insert(account.id);
            m_nextId = std::max(m_nextId, account.id + 1);
        }
    }
    QSet<int> used;
    for (const StoredAccount &account : qAsConst(stored)) {
        int id = account.id;
        // Two accounts on one id would lose one of them at the next save.
        if (id < 1 || used.contains(id)) {
            id = m_nextId++;
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("user '%1' had a missing or duplicate id, given id %2")
                    .arg(account.name)
                    .arg(id));
        }
        used.insert(id);
        TaroUser user(this, id, account.name);
        // Unlike setPassword(), this does no sealing test and keeps the unopened form.
        user.setStoredPassword(account.password, account.unopened);
        user.setComment(account.comment);
        m_byId.insert(id, user);
        m_byName.insert(account.name, user);
    }
}

bool TaroUserRegistry::save(TaroSettings *given, QString *reason)
{
    TaroSettingsAccess settings(given);
    // Held until the last entry is set, so the size given to rewriteArray() matches the number of
    // entries written.
    QReadLocker lock(&m_lock);
    settings.rewriteArray(kUsersArray, m_byId.size());
    int index = 0;
    for (const TaroUser &user : qAsConst(m_byId)) {
        settings->setArrayIndex(index++);
        QString password;
        QString unopened;
        user.passwordForSaving(&password, &unopened);
        QString storedPassword = unopened;
        if (storedPassword.isEmpty()) {
            if (password.isEmpty()) {
                storedPassword = kSealOpen + kSealClose;
            } else {
                const QString sealed = m_sealingKey->encryptText(password);
                if (sealed.isEmpty()) {
                    // Only a clear-text password read from the file gets here; writing the
                    // empty form would open the account to the empty password.
                    storedPassword = password;
                    taroLog(kTag, TaroLogWarning,
                        QStringLiteral("can't seal the password of user '%1', set a shorter "
                                       "one")
                            .arg(user.name()));
                } else {
                    storedPassword = kSealOpen + sealed + kSealClose;
                }
            }
        }
        settings->setValue(kIdKey, user.id());
        settings->setValue(kNameKey, user.name());
        settings->setValue(kPasswordKey, storedPassword);
        settings->setValue(kCommentKey, user.comment());
    }
    settings->endArray();
    // Released before the file is written, so a slow disk doesn't hold up threads that want to
    // change accounts.
    lock.unlock();
    return settings.store(reason);
}

int TaroUserRegistry::userCount() const
{
    QReadLocker lock(&m_lock);
    return m_byId.size();
}

TaroUser TaroUserRegistry::findUser(const QString &name) const
{
    QReadLocker lock(&m_lock);
    return m_byName.value(name);
}

// An unknown name gives the null handle and so -1.
int TaroUserRegistry::userId(const QString &name) const
{
    return findUser(name).id();
}

QList<int> TaroUserRegistry::userIds() const
{
    QReadLocker lock(&m_lock);
    return m_byId.keys();
}

// The list is a snapshot, but its handles share the live records, so later changes to an account
// show through them.
QList<TaroUser> TaroUserRegistry::users() const
{
    QReadLocker lock(&m_lock);
    return m_byId.values();
}

TaroUser TaroUserRegistry::createUser(const QString &name, const QString &password)
{
    if (name.isEmpty()) {
        // The empty name is the user of a session without an account.
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't create a user without a name"));
        return TaroUser();
    }
    // Done before the lock is taken, as it runs a trial encryption.
    if (!canSeal(password))
        return TaroUser();
    QWriteLocker lock(&m_lock);
    // The test and both inserts share one write lock, so two threads can't create the same name.
    if (m_byName.contains(name)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't create user '%1': the name is taken").arg(name));
        return TaroUser();
    }
    TaroUser user(this, m_nextId++, name);
    user.setStoredPassword(password, QString());
    m_byId.insert(user.id(), user);
    m_byName.insert(name, user);
    return user;
}

bool TaroUserRegistry::removeUser(const QString &name)
{
    int id = -1;
    {
        QWriteLocker lock(&m_lock);
        const TaroUser user = m_byName.value(name);
        if (user.isNull())
            return false;
        // Noted for the signal, which is sent when the account is already out of both indexes.
        id = user.id();
        m_byId.remove(id);
        m_byName.remove(name);
    }
    // Outside the lock, so a directly connected slot can call back into the registry without
    // waiting for a lock its own thread holds.
    emit accountRemoved(id);
    return true;
}

// Takes the names the records hold now, which also drops keys left from earlier names.
void TaroUserRegistry::rebuildNameIndex()
{
    QWriteLocker lock(&m_lock);
    m_byName.clear();
    for (const TaroUser &user : qAsConst(m_byId))
        m_byName.insert(user.name(), user);
}

QStringList TaroUserRegistry::userNames(const QSet<int> &ids) const
{
    QList<int> ordered(ids.cbegin(), ids.cend());
    // A QSet has no fixed order; sorting makes the same ids give the same list. Ids without an
    // account are skipped, so the result can be shorter than the set.
    std::sort(ordered.begin(), ordered.end());
    QStringList names;
    QReadLocker lock(&m_lock);
    for (int id : qAsConst(ordered)) {
        const TaroUser user = m_byId.value(id);
        if (!user.isNull())
            names << user.name();
    }
    return names;
}

// Unknown names are left out, and repeated ones give a single id.
QSet<int> TaroUserRegistry::userIdSet(const QStringList &names) const
{
    QSet<int> ids;
    QReadLocker lock(&m_lock);
    for (const QString &name : names) {
        const TaroUser user = m_byName.value(name);
        if (!user.isNull())
            ids.insert(user.id());
    }
    return ids;
}

// Finds out by encrypting and discarding the result, where an empty result means refusal. The
// empty password passes untested because it is stored without encryption.
bool TaroUserRegistry::canSeal(const QString &password) const
{
    if (password.isEmpty() || !m_sealingKey->encryptText(password).isEmpty())
        return true;
    taroLog(kTag, TaroLogWarning, QStringLiteral("can't store a password that long"));
    return false;
}

bool TaroUserRegistry::renameUser(const TaroUser &user, const QString &newName)
{
    // Keeping the same name succeeds without a signal; further down, the account's own entry would
    // make it look taken.
    if (newName == user.name())
        return true;
    if (newName.isEmpty())
        return false;
    {
        QWriteLocker lock(&m_lock);
        if (m_byName.contains(newName))
            return false;
        // The parameter is const, so the name is set through a copy of the handle, which shares
        // the record.
        TaroUser(user).setName(newName);
        // Done in place because rebuildNameIndex() takes m_lock itself, and it is already held
        // here.
        m_byName.clear();
        for (const TaroUser &account : qAsConst(m_byId))
            m_byName.insert(account.name(), account);
    }
    emit accountRenamed(user.id());
    return true;
}

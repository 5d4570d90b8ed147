#ifndef TAROUSERREGISTRY_H
#define TAROUSERREGISTRY_H

#include "library/tarouser.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QStringList>

#include <memory>

class TaroSettings;
class TaroRsaKey;

// The accounts by id and by name and the settings array "users", whose passwords are sealed
// with the daemon's key. Edited on the main thread while pool threads look accounts up.
// Lock order: this registry, then an account's record.
class TaroUserRegistry : public QObject
{
    Q_OBJECT
public:
    // Settings key of the daemon's private key text; the shipped option is its default.
    static const char kPrivateKeySetting[];
    // The daemon's private key text, from the settings file or the option table.
    static QByteArray privateKeyText();

    explicit TaroUserRegistry(QObject *parent = nullptr);
    ~TaroUserRegistry() override;

    // Settings may be null: the shared settings file is used then. False, with why in `reason`
    // when given, when the accounts could not be stored.
    void load(TaroSettings *settings = nullptr);
    bool save(TaroSettings *settings = nullptr, QString *reason = nullptr);

    int userCount() const;
    TaroUser findUser(const QString &name) const;
    int userId(const QString &name) const;
    QList<int> userIds() const;
    QList<TaroUser> users() const;

    // A new account; the null handle for an empty or taken name or a password that can't be
    // stored sealed.
    TaroUser createUser(const QString &name, const QString &password);
    bool removeUser(const QString &name);
    void rebuildNameIndex();

    // Names of the ids that have an account, in ascending id order.
    QStringList userNames(const QSet<int> &ids) const;
    QSet<int> userIdSet(const QStringList &names) const;

signals:
    // After an account got a new name or was removed; the folder permissions follow.
    void accountRenamed(int id);
    void accountRemoved(int id);

private:
    friend class TaroUser;
    bool canSeal(const QString &password) const;
    bool renameUser(const TaroUser &user, const QString &newName);

    const std::unique_ptr<TaroRsaKey> m_openingKey;
    const std::unique_ptr<TaroRsaKey> m_sealingKey;
    mutable QReadWriteLock m_lock;
    QMap<QString, TaroUser> m_byName; // guarded by m_lock
    QMap<int, TaroUser> m_byId; // guarded by m_lock
    int m_nextId = 1; // guarded by m_lock
};

#endif // TAROUSERREGISTRY_H

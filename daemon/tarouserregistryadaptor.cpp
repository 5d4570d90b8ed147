/*
 * Lets a D-Bus client list, read and change the accounts, together with the folders each account
 * may reach. The four create and update slots differ only in whether they pass a folder list; they
 * funnel into the private create and update, which share store. Changes are made in memory first,
 * then saved through storeRegistries with accounts included, and the matching signal is emitted
 * only after that succeeds. A failed save makes storeRegistries reload both registries, so nothing
 * is undone here.
 */
#include "daemon/tarouserregistryadaptor.h"

#include "daemon/tarofileregistryadaptor.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarouser.h"
#include "library/tarouserregistry.h"

TaroUserRegistryAdaptor::TaroUserRegistryAdaptor(TaroFileRegistry *files)
    : QDBusAbstractAdaptor(files->userRegistry())
    , m_users(files->userRegistry())
    , m_files(files)
{
}

TaroUserRegistryAdaptor::~TaroUserRegistryAdaptor() = default;

bool TaroUserRegistryAdaptor::hasUser(const QString &name)
{
    return !m_users->findUser(name).isNull();
}

QStringList TaroUserRegistryAdaptor::listUsers()
{
    QStringList names;
    for (const TaroUser &user : m_users->users())
        names << user.name();
    return names;
}

bool TaroUserRegistryAdaptor::listUsersInfo(QStringList &name_list, QStringList &comment_list)
{
    name_list.clear();
    comment_list.clear();
    // Names and comments are appended in the same pass, so equal positions belong to the same
    // account.
    for (const TaroUser &user : m_users->users()) {
        name_list << user.name();
        comment_list << user.comment();
    }
    return true;
}

bool TaroUserRegistryAdaptor::loadUser(const QString &name, QString &pass, QString &comment)
{
    // An unknown name still assigns both outputs, from a null user; the returned bool tells the
    // cases apart.
    const TaroUser user = m_users->findUser(name);
    pass = user.password();
    comment = user.comment();
    return !user.isNull();
}

bool TaroUserRegistryAdaptor::loadUserAccess(
    const QString &name, QString &pass, QString &comment, QStringList &folders)
{
    // Cleared before the lookup so that an unknown account does not leave the caller's old folders
    // in the list.
    folders.clear();
    if (!loadUser(name, pass, comment))
        return false;
    for (const TaroFolderBinding &binding : m_files->accessibleBindings(name))
        folders << binding.name();
    return true;
}

QString TaroUserRegistryAdaptor::loadUserComment(const QString &name)
{
    // An unknown account yields a null user's comment with no sign of failure; hasUser answers
    // whether the account exists.
    return m_users->findUser(name).comment();
}

bool TaroUserRegistryAdaptor::createUser(
    const QString &name, const QString &pass, const QString &comment)
{
    // Null means "leave folder access alone". That differs from a pointer to an empty list, which
    // createUserAccess can pass and which store does hand to setUserFolders.
    return create(name, pass, comment, nullptr);
}

bool TaroUserRegistryAdaptor::createUserAccess(
    const QString &name, const QString &pass, const QString &comment, const QStringList &folders)
{
    return create(name, pass, comment, &folders);
}

bool TaroUserRegistryAdaptor::updateUser(
    const QString &name, const QString &pass, const QString &comment)
{
    return update(name, pass, comment, nullptr);
}

bool TaroUserRegistryAdaptor::updateUserAccess(
    const QString &name, const QString &pass, const QString &comment, const QStringList &folders)
{
    return update(name, pass, comment, &folders);
}

bool TaroUserRegistryAdaptor::renameUser(const QString &name, const QString &new_name)
{
    TaroUser user = m_users->findUser(name);
    // A refused rename ends here, before anything is saved or announced.
    if (user.isNull() || !user.rename(new_name))
        return false;
    if (!storeRegistries(
            m_files, true, QStringLiteral("the account %1 renamed %2").arg(name, new_name)))
        return false;
    Q_EMIT userRenamed(name, new_name);
    return true;
}

bool TaroUserRegistryAdaptor::removeUser(const QString &name)
{
    if (!m_users->removeUser(name))
        return false;
    if (!storeRegistries(m_files, true, QStringLiteral("the removal of account %1").arg(name)))
        return false;
    Q_EMIT userRemoved(name);
    return true;
}

bool TaroUserRegistryAdaptor::create(
    const QString &name, const QString &pass, const QString &comment, const QStringList *folders)
{
    // The registry refuses empty and taken names and passwords it cannot seal.
    TaroUser user = m_users->createUser(name, pass);
    if (user.isNull())
        return false;
    // The account already exists in memory at this point. If storing fails, the reload in
    // storeRegistries replaces it with what the file holds, and no signal goes out.
    if (!store(user, name, comment, folders))
        return false;
    Q_EMIT userCreated(name);
    return true;
}

bool TaroUserRegistryAdaptor::update(
    const QString &name, const QString &pass, const QString &comment, const QStringList *folders)
{
    TaroUser user = m_users->findUser(name);
    // The password is set first because it is the step that can be refused; comment and folders
    // are then still unchanged.
    if (user.isNull() || !user.setPassword(pass))
        return false;
    if (!store(user, name, comment, folders))
        return false;
    Q_EMIT userUpdated(name);
    return true;
}

bool TaroUserRegistryAdaptor::store(
    TaroUser &user, const QString &name, const QString &comment, const QStringList *folders)
{
    user.setComment(comment);
    // Access is kept on the folder side, in m_files, so both registries may have changed by now.
    // That is why the save below includes the accounts as well as the folders.
    if (folders)
        m_files->setUserFolders(name, *folders);
    return storeRegistries(m_files, true, QStringLiteral("the account %1").arg(name));
}

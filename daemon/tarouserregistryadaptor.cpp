#include "daemon/tarouserregistryadaptor.h"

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
    for (const TaroUser &user : m_users->users()) {
        name_list << user.name();
        comment_list << user.comment();
    }
    return true;
}

bool TaroUserRegistryAdaptor::loadUser(const QString &name, QString &pass, QString &comment)
{
    const TaroUser user = m_users->findUser(name);
    pass = user.password();
    comment = user.comment();
    return !user.isNull();
}

bool TaroUserRegistryAdaptor::loadUserAccess(
    const QString &name, QString &pass, QString &comment, QStringList &folders)
{
    folders.clear();
    if (!loadUser(name, pass, comment))
        return false;
    for (const TaroFolderBinding &binding : m_files->accessibleBindings(name))
        folders << binding.name();
    return true;
}

QString TaroUserRegistryAdaptor::loadUserComment(const QString &name)
{
    return m_users->findUser(name).comment();
}

bool TaroUserRegistryAdaptor::createUser(
    const QString &name, const QString &pass, const QString &comment)
{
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
    if (user.isNull() || !user.rename(new_name))
        return false;
    m_users->save();
    Q_EMIT userRenamed(name, new_name);
    return true;
}

bool TaroUserRegistryAdaptor::removeUser(const QString &name)
{
    if (!m_users->removeUser(name))
        return false;
    m_users->save();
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
    store(user, name, comment, folders);
    Q_EMIT userCreated(name);
    return true;
}

bool TaroUserRegistryAdaptor::update(
    const QString &name, const QString &pass, const QString &comment, const QStringList *folders)
{
    TaroUser user = m_users->findUser(name);
    if (user.isNull() || !user.setPassword(pass))
        return false;
    store(user, name, comment, folders);
    Q_EMIT userUpdated(name);
    return true;
}

void TaroUserRegistryAdaptor::store(
    TaroUser &user, const QString &name, const QString &comment, const QStringList *folders)
{
    user.setComment(comment);
    if (folders) {
        m_files->setUserFolders(name, *folders);
        m_files->save();
    }
    m_users->save();
}

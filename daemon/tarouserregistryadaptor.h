#ifndef TAROUSERREGISTRYADAPTOR_H
#define TAROUSERREGISTRYADAPTOR_H

#include <QDBusAbstractAdaptor>
#include <QString>
#include <QStringList>

class TaroFileRegistry;
class TaroUser;
class TaroUserRegistry;

// "taro.UserRegistry" at "/users": the manager's view of the accounts. Every change is saved
// before its signal goes out; a change the registry refuses answers false and saves nothing,
// one that can't be stored answers false and is undone.
// Runs on the main thread.
class TaroUserRegistryAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.UserRegistry")
public:
    // Serves the folder registry's user registry, which becomes the parent.
    explicit TaroUserRegistryAdaptor(TaroFileRegistry *files);
    ~TaroUserRegistryAdaptor() override;

public Q_SLOTS:
    bool hasUser(const QString &name);
    QStringList listUsers();
    bool listUsersInfo(QStringList &name_list, QStringList &comment_list);
    bool loadUser(const QString &name, QString &pass, QString &comment);
    bool loadUserAccess(const QString &name, QString &pass, QString &comment, QStringList &folders);
    QString loadUserComment(const QString &name);
    bool createUser(const QString &name, const QString &pass, const QString &comment);
    bool createUserAccess(const QString &name, const QString &pass, const QString &comment,
        const QStringList &folders);
    bool updateUser(const QString &name, const QString &pass, const QString &comment);
    bool updateUserAccess(const QString &name, const QString &pass, const QString &comment,
        const QStringList &folders);
    bool renameUser(const QString &name, const QString &new_name);
    bool removeUser(const QString &name);

Q_SIGNALS:
    void userCreated(const QString &name);
    void userUpdated(const QString &name);
    void userRemoved(const QString &name);
    void userRenamed(const QString &name, const QString &new_name);

private:
    bool create(const QString &name, const QString &pass, const QString &comment,
        const QStringList *folders);
    bool update(const QString &name, const QString &pass, const QString &comment,
        const QStringList *folders);
    // Sets the comment and, when given, the folders, then stores them; false when that failed.
    bool store(
        TaroUser &user, const QString &name, const QString &comment, const QStringList *folders);

    TaroUserRegistry *const m_users;
    TaroFileRegistry *const m_files;
};

#endif // TAROUSERREGISTRYADAPTOR_H

#ifndef TAROFILEREGISTRYADAPTOR_H
#define TAROFILEREGISTRYADAPTOR_H

#include <QDBusAbstractAdaptor>
#include <QString>
#include <QStringList>

class TaroFileRegistry;

// Stores the folders (and, when `withAccounts`, the accounts first). When that fails it logs
// why under `change`, takes both registries back to what the file holds and answers false.
bool storeRegistries(TaroFileRegistry *files, bool withAccounts, const QString &change);

// "taro.FileRegistry" at "/files": the manager's view of the shared folders. Every change is
// saved before its signal goes out; one that can't be stored answers false and is undone.
// Runs on the main thread.
class TaroFileRegistryAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.FileRegistry")
public:
    explicit TaroFileRegistryAdaptor(TaroFileRegistry *files);
    ~TaroFileRegistryAdaptor() override;

public Q_SLOTS:
    bool hasBinding(const QString &name);
    QStringList listBindings();
    bool listBindingsInfo(
        QStringList &name_list, QStringList &type_list, QStringList &real_path_list);
    bool loadBinding(const QString &name, QString &type, QString &real_path);
    bool loadBindingAccess(
        const QString &name, QString &type, QString &real_path, bool &access, QStringList &users);
    bool createBinding(const QString &name, const QString &type, const QString &real_path,
        bool access, const QStringList &users);
    bool updateBinding(const QString &name, const QString &type, const QString &real_path,
        bool access, const QStringList &users);
    bool renameBinding(const QString &name, const QString &new_name);
    bool removeBinding(const QString &name);

Q_SIGNALS:
    void bindingCreated(const QString &name);
    void bindingUpdated(const QString &name);
    void bindingRenamed(const QString &name, const QString &new_name);
    void bindingRemoved(const QString &name);

private:
    TaroFileRegistry *const m_files;
};

#endif // TAROFILEREGISTRYADAPTOR_H

#include "daemon/tarofileregistryadaptor.h"

#include "core/tarologger.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"

namespace {

const QByteArray kTag("daemon");

// A folder this daemon can't list would be shown as shared while no client ever sees it.
bool isServable(const QString &realPath)
{
    const QString problem = TaroFileRegistry::folderProblem(realPath);
    if (problem.isEmpty())
        return true;
    taroLog(
        kTag, TaroLogWarning, QStringLiteral("can't share folder %1 : %2").arg(realPath, problem));
    return false;
}

} // namespace

TaroFileRegistryAdaptor::TaroFileRegistryAdaptor(TaroFileRegistry *files)
    : QDBusAbstractAdaptor(files)
    , m_files(files)
{
}

TaroFileRegistryAdaptor::~TaroFileRegistryAdaptor() = default;

bool TaroFileRegistryAdaptor::hasBinding(const QString &name)
{
    return !m_files->findBinding(name).isNull();
}

QStringList TaroFileRegistryAdaptor::listBindings()
{
    QStringList names;
    for (const TaroFolderBinding &binding : m_files->bindings())
        names << binding.name();
    return names;
}

bool TaroFileRegistryAdaptor::listBindingsInfo(
    QStringList &name_list, QStringList &type_list, QStringList &real_path_list)
{
    name_list.clear();
    type_list.clear();
    real_path_list.clear();
    for (const TaroFolderBinding &binding : m_files->bindings()) {
        name_list << binding.name();
        type_list << binding.type();
        real_path_list << binding.realPath();
    }
    return true;
}

bool TaroFileRegistryAdaptor::loadBinding(const QString &name, QString &type, QString &real_path)
{
    const TaroFolderBinding binding = m_files->findBinding(name);
    type = binding.type();
    real_path = binding.realPath();
    return !binding.isNull();
}

bool TaroFileRegistryAdaptor::loadBindingAccess(
    const QString &name, QString &type, QString &real_path, bool &access, QStringList &users)
{
    const TaroFolderBinding binding = m_files->findBinding(name);
    type = binding.type();
    real_path = binding.realPath();
    access = binding.isEnabled();
    users = binding.allowedUsers();
    return !binding.isNull();
}

bool TaroFileRegistryAdaptor::createBinding(const QString &name, const QString &type,
    const QString &real_path, bool access, const QStringList &users)
{
    // An empty name is replaced; a taken one is refused so that adding never overwrites.
    if (!name.isEmpty() && !m_files->findBinding(name).isNull())
        return false;
    if (!isServable(real_path))
        return false;
    TaroFolderBinding binding = m_files->addBinding(name, real_path, type);
    if (binding.isNull())
        return false;
    binding.setEnabled(access);
    binding.setAllowedUsers(users);
    m_files->save();
    Q_EMIT bindingCreated(name);
    return true;
}

bool TaroFileRegistryAdaptor::updateBinding(const QString &name, const QString &type,
    const QString &real_path, bool access, const QStringList &users)
{
    TaroFolderBinding binding = m_files->findBinding(name);
    if (binding.isNull() || !isServable(real_path))
        return false;
    binding.setType(type);
    binding.setRealPath(real_path);
    binding.setEnabled(access);
    binding.setAllowedUsers(users);
    m_files->save();
    Q_EMIT bindingUpdated(name);
    return true;
}

bool TaroFileRegistryAdaptor::renameBinding(const QString &name, const QString &new_name)
{
    TaroFolderBinding binding = m_files->findBinding(name);
    if (binding.isNull() || !binding.rename(new_name))
        return false;
    m_files->save();
    Q_EMIT bindingRenamed(name, new_name);
    return true;
}

bool TaroFileRegistryAdaptor::removeBinding(const QString &name)
{
    if (!m_files->removeBinding(name))
        return false;
    m_files->save();
    Q_EMIT bindingRemoved(name);
    return true;
}

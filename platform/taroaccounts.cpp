#include "platform/taroaccounts.h"

#include <QDBusConnection>
#include <QFile>

#include <dbus/dbus.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Enough for any account entry the system's databases hand out.
const size_t kEntryBufferSize = 16384;
// Supplementary groups asked for first; the call says when more are needed.
const int kFirstGroupCount = 64;

using Admission = std::function<bool(uint uid)>;

dbus_bool_t admitPeer(DBusConnection *, unsigned long uid, void *data)
{
    return (*static_cast<Admission *>(data))(uint(uid));
}

void freeAdmission(void *data)
{
    delete static_cast<Admission *>(data);
}

} // namespace

uint effectiveUserId()
{
    return uint(::geteuid());
}

bool runsAsSuperuser()
{
    return ::geteuid() == 0;
}

uint fileGroupOrOwn(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return uint(info.st_gid);
    return uint(::getegid());
}

bool isAccountInGroup(uint uid, uint group)
{
    std::vector<char> buffer(kEntryBufferSize);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (uint(found->pw_gid) == group)
        return true;
    int count = kFirstGroupCount;
    std::vector<gid_t> groups(size_t(count), 0);
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i) {
        if (uint(groups[size_t(i)]) == group)
            return true;
    }
    return false;
}

bool setFileMode(const QString &path, uint mode, int *error)
{
    if (::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0)
        return true;
    if (error)
        *error = errno;
    return false;
}

uint setFileCreationMask(uint mask)
{
    return uint(::umask(mode_t(mask)));
}

int localSocketPathLimit()
{
    return int(sizeof(sockaddr_un::sun_path));
}

void setPeerAdmission(const QDBusConnection &connection, const std::function<bool(uint uid)> &admit)
{
    if (auto *raw = static_cast<DBusConnection *>(connection.internalPointer()))
        dbus_connection_set_unix_user_function(raw, admitPeer, new Admission(admit), freeAdmission);
}

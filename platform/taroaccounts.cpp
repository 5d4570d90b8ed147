/*
 * Wraps the C library's calls for accounts, groups, ownership, permissions and disk syncing in Qt
 * types, and hooks an admission check into libdbus. The functions are independent of one another,
 * and failures come back as return values, some with an error number or a log line under "sys".
 * The ownership change is the only part with state: changeOwner leaves its targets in thread-local
 * variables, because the tree walk's callback has no parameter for caller data, and collects the
 * outcome from there.
 */
#include "platform/taroaccounts.h"

#include "core/tarologger.h"

#include <QDBusConnection>
#include <QFile>

#include <dbus/dbus.h>

#include <fcntl.h>
#include <ftw.h>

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
// Folders the tree walk keeps open at once; deeper trees reuse descriptors.
const int kWalkOpenFolders = 16;

// Where the kernel keeps the first port any account may listen on, and the port it starts at
// when the setting can't be read.
const char kUnprivilegedPortStart[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
const int kDefaultUnprivilegedPort = 1024;

const QByteArray kTag("sys");
const char kChownFailed[] = "can't change the owner of %1 : error = %2";
const char kUnreadableFolder[] = "can't read the folder %1 : what it holds keeps its owner";

// What the tree walk's callback changes; one walk at a time per thread.
thread_local uid_t t_walkUid = uid_t(-1);
thread_local gid_t t_walkGid = gid_t(-1);
thread_local bool t_walkOk = true;

// Changes one entry to the ids left in the thread-local variables. An id of -1 tells the system to
// keep the current one, which is how kUnchangedId works.
bool changeOne(const char *path)
{
    if (::fchownat(AT_FDCWD, path, t_walkUid, t_walkGid, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // Saved first, since building and writing the log message can overwrite errno.
    const int error = errno;
    taroLog(kTag, TaroLogWarning,
        QString::fromLatin1(kChownFailed).arg(QFile::decodeName(path), QString::number(error)));
    return false;
}

// Runs for each entry nftw visits. Failures are only noted in t_walkOk.
int changeWalked(const char *path, const struct stat *, int kind, struct FTW *)
{
    // A folder that can't be read is changed, but what lies in it is not reached.
    if (kind == FTW_DNR) {
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kUnreadableFolder).arg(QFile::decodeName(path)));
        t_walkOk = false;
    }
    if (!changeOne(path))
        t_walkOk = false;
    // A nonzero value would end the walk here and leave the remaining entries unchanged.
    return 0;
}

using Admission = std::function<bool(uint uid)>;

// libdbus calls this with the uid of the connecting peer; data is the heap copy made by
// setPeerAdmission.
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

// Follows symbolic links, so a link gives the group of its target.
uint fileGroupOrOwn(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return uint(info.st_gid);
    return uint(::getegid());
}

bool isAccountInGroup(uint uid, uint group)
{
    // The strings of entry, pw_name among them, point into this buffer, so it has to outlive their
    // use below.
    std::vector<char> buffer(kEntryBufferSize);
    struct passwd entry;
    struct passwd *found = nullptr;
    // A missing account is not an error to getpwuid_r: it returns 0 and leaves found null, hence
    // both tests.
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (uint(found->pw_gid) == group)
        return true;
    int count = kFirstGroupCount;
    std::vector<gid_t> groups(size_t(count), 0);
    // When the array is too small the call returns -1 and puts the needed size in count. With 100
    // groups, count goes in as 64 and comes back as 100, and the second call fills the resized
    // array.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // count now holds the number of groups written, which can be less than the size of the array.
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

// An empty name fails without a lookup, and uid is written only on success.
bool accountUserId(const QString &name, uint *uid)
{
    std::vector<char> buffer(kEntryBufferSize);
    struct passwd entry;
    struct passwd *found = nullptr;
    const QByteArray native = name.toLocal8Bit();
    if (name.isEmpty()
        || ::getpwnam_r(native.constData(), &entry, buffer.data(), buffer.size(), &found) != 0
        || !found)
        return false;
    *uid = uint(found->pw_uid);
    return true;
}

bool accountPrimaryGroup(uint uid, uint *gid)
{
    std::vector<char> buffer(kEntryBufferSize);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    *gid = uint(found->pw_gid);
    return true;
}

bool changeOwner(const QString &path, uint uid, uint gid, bool recursive)
{
    const QByteArray native = QFile::encodeName(path);
    // Set before either branch, since changeOne reads its ids from here in both cases.
    t_walkUid = uid_t(uid);
    t_walkGid = gid_t(gid);
    if (!recursive)
        return changeOne(native.constData());
    // Cleared of the result of an earlier walk on this thread.
    t_walkOk = true;
    // Physical walk: a link placed inside never leads the change elsewhere.
    if (::nftw(native.constData(), changeWalked, kWalkOpenFolders, FTW_PHYS) != 0) {
        // changeWalked returns 0 for every entry, so a nonzero result means that nftw itself
        // failed.
        const int error = errno;
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kChownFailed).arg(path, QString::number(error)));
        return false;
    }
    return t_walkOk;
}

bool syncFileData(int fd, int *error)
{
    // A signal can interrupt the sync before it finishes, so EINTR repeats it and any other error
    // is reported.
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    if (error)
        *error = errno;
    return false;
}

uint setFileCreationMask(uint mask)
{
    return uint(::umask(mode_t(mask)));
}

int firstUnprivilegedPort()
{
    QFile setting(QString::fromLatin1(kUnprivilegedPortStart));
    bool ok = false;
    int port = 0;
    if (setting.open(QIODevice::ReadOnly))
        port = setting.readAll().trimmed().toInt(&ok);
    // 0 is a valid setting: every port is then open to ordinary accounts. ok stays false when the
    // file can't be opened or doesn't hold a number.
    if (ok && port >= 0)
        return port;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't read %1 : ports below %2 taken for privileged")
            .arg(QLatin1String(kUnprivilegedPortStart))
            .arg(kDefaultUnprivilegedPort));
    return kDefaultUnprivilegedPort;
}

int localSocketPathLimit()
{
    // On Linux the array has 108 bytes, which leaves 107 for the path itself.
    return int(sizeof(sockaddr_un::sun_path));
}

void setPeerAdmission(const QDBusConnection &connection, const std::function<bool(uint uid)> &admit)
{
    // A connection without a libdbus object behind it is left alone. The copy of admit belongs to
    // libdbus from here on, which calls freeAdmission when the function is replaced or the
    // connection is finalized.
    if (auto *raw = static_cast<DBusConnection *>(connection.internalPointer()))
        dbus_connection_set_unix_user_function(raw, admitPeer, new Admission(admit), freeAdmission);
}

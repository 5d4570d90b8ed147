#ifndef TAROACCOUNTS_H
#define TAROACCOUNTS_H

#include <QString>

#include <functional>

class QDBusConnection;

// Accounts, groups and file rights as the system keeps them.
uint effectiveUserId();
bool runsAsSuperuser();
// The group owning `path`; the process's effective group when the file can't be read.
uint fileGroupOrOwn(const QString &path);
// True when the account `uid` has `group` as its primary or one of its supplementary groups.
bool isAccountInGroup(uint uid, uint group);
// Sets the permission bits of `path`; false with the system's error number in `error`.
bool setFileMode(const QString &path, uint mode, int *error = nullptr);
// The account named `name` (`uid`) and the primary group of the account `uid` (`gid`); false
// when the system knows no such account.
bool accountUserId(const QString &name, uint *uid);
bool accountPrimaryGroup(uint uid, uint *gid);
// An owner or group left as it is by changeOwner.
constexpr uint kUnchangedId = uint(-1);
// Gives `path` and, when `recursive`, everything below it to `uid` and `gid` (either may be
// kUnchangedId). Symbolic links are changed themselves, never followed. False, logged under
// "sys", when an entry could not be changed; the others are changed all the same.
bool changeOwner(const QString &path, uint uid, uint gid, bool recursive);
// Has what was written to the open file `fd` reach the disk; false with the system's error
// number in `error` (a disk that is full or failing can report it only here).
bool syncFileData(int fd, int *error = nullptr);
// Sets the process's file-creation mask; gives the mask it replaces.
uint setFileCreationMask(uint mask);
// The mask both programs run with: files and folders they make are the account's and its
// group's, so a group member can replace the other program's settings file, and nobody else's.
constexpr uint kSharedFileCreationMask = 007;

// The first port an account other than the superuser may listen on: the kernel's
// net.ipv4.ip_unprivileged_port_start, or 1024 where it can't be read.
int firstUnprivilegedPort();

// The longest path a local socket address holds, terminating zero included.
int localSocketPathLimit();

// Has the D-Bus library ask `admit`, on its own thread, about the account every peer of this
// peer-to-peer connection proves with its credentials; a peer refused is disconnected.
void setPeerAdmission(const QDBusConnection &connection, const std::function<bool(uint uid)> &admit);

#endif // TAROACCOUNTS_H

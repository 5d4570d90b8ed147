#ifndef TAROSETTINGS_H
#define TAROSETTINGS_H

#include <QSettings>

#include <functional>

// The shared "settings.ini" of both programs (INI, UTF-8), made on the stack for each access.
// Its text is read and written in memory (TaroIniText), and its writes replace the file only
// with a new one written whole beside it; a change that could not be stored is logged at
// destruction and not read back as stored. A read that fails for a cause other than the file's
// content leaves what was read last in use and refuses writes until a read works again.
class TaroSettings : public QSettings
{
    Q_OBJECT
public:
    explicit TaroSettings(QObject *parent = nullptr);
    ~TaroSettings() override;
    // The full path of the settings file in the data folder.
    static QString filePath();

    // What a look at a file tells apart: a file replaced or rewritten differs in one of these.
    struct FileStamp
    {
        bool exists = false;
        qint64 size = 0;
        qint64 modifiedMs = 0;
        qint64 changedMs = 0;
        bool operator==(const FileStamp &other) const;
    };
    static FileStamp stampOf(const QString &path);

    // Writes what was set here to the file now. False, with why in `reason` when given, when it
    // did not reach the file (a read-only file or folder, a full disk): QSettings tells that only
    // through its status.
    // Changes that did not reach the file are undone here as well: none is read back as stored.
    bool writeThrough(QString *reason = nullptr);

    // The name an unreadable settings file was last kept under by this process (see
    // kUnreadableSuffix), empty when none was since the last call.
    static QString takeKeptAsideFile();

private:
    void forgetUnstored();
    TaroSettings(const FileStamp &before, QObject *parent);
    // The file as it is before this object reads it; a damaged one (empty, not text, no key) is
    // first kept aside (see kUnreadableSuffix), and lines of a hand edit Qt can't read are
    // logged with their number.
    static FileStamp checkedStamp(const QString &path);
};

// Environment variable naming the application-data root; tests and users point it elsewhere.
extern const char kDataRootVariable[];
// Environment variable moving the system state folder (/var/lib), so tests never touch it.
extern const char kSystemDataRootVariable[];
// The settings file and the media database in the data folder; the database's file is its
// name with ".db".
extern const char kSettingsFileName[];
extern const char kDatabaseName[];
// A damaged settings file (empty, binary, or no key to read) is renamed to
// its name with this suffix, or with the suffix and ".2", ".3", ... when an earlier one is kept
// there: none is overwritten.
extern const char kUnreadableSuffix[];
// What reaches outside the machine, each on when absent: router port mapping and the PIN
// service registration. A file started anew after an unreadable one has both off.
extern const char kPortMappingKey[];
extern const char kPinRegistrationKey[];
// Why a change to the settings file can't be stored now (a full disk, a read-only file or
// folder), as a probe beside the file finds; empty when it can. Tells a program whose change
// another program refused why that was.
QString settingsStoreProblem();
// The media database's file in the data folder `folder`.
QString databasePath(const QString &folder);

// The root under which the data folder lies: `overridden` when set, else `systemRoot` when
// running as root or when `systemFolderUsable` (the installed system data folder exists and
// this account may write it), else the user's data folder.
QString chooseDataRoot(const QString &overridden, bool asRoot, bool systemFolderUsable,
    const QString &systemRoot, const QString &userDataFolder);
// Whether `folder` exists as a folder this account may write in and enter.
bool isWritableFolder(const QString &folder);
// The system state folder: /var/lib, or what kSystemDataRootVariable names.
QString systemDataRoot();
// The data folder the system install makes: <system state folder>/<organisation>/<application>.
QString systemDataFolder();

// The data folder shared by the daemon and the manager: <root>/<organisation>/<application>,
// created on first use with owner and group access only (never for others). Kept until
// rechooseDataFolder(); the process environment (HOME) is left alone.
QString dataFolder();
// The folder the choice gives now, made or not; dataFolder() keeps the one it chose.
QString chooseDataFolder();
// The next dataFolder() chooses again: the system install may have made its folder meanwhile.
void rechooseDataFolder();
// dataFolder() + "/cache", created on first use.
QString cacheFolder();
// Replaces the superuser test of the choice (null restores the process's own); lets a test,
// which runs as root, choose as an ordinary account does. Tests only.
void setDataRootSuperuserTest(const std::function<bool()> &asRoot);

// Copies the settings file and the media database (with its write-ahead log when there is
// one) from the data folder `from` into `to`, replacing what `to` holds of them. False, logged
// under "sys", when one could not be copied.
bool copyDataFiles(const QString &from, const QString &to);
// The system install hands its data folder to the service's account `uid` and to `gid`
// (either may be kUnchangedId): the folder with all it holds, and its organisation folder
// itself. False, logged, when something could not be changed.
bool handOverDataFolder(const QString &folder, uint uid, uint gid);

#endif // TAROSETTINGS_H

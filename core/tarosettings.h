#ifndef TAROSETTINGS_H
#define TAROSETTINGS_H

#include <QSettings>

#include <functional>
#include <memory>

// The shared "settings.ini" of both programs (INI, UTF-8), made on the stack for each access.
// The file is read whole when the object is made and kept in a store of this process (what was
// read of it last); the object's values are its own copy in memory, never a file of Qt's and
// never shared: the QSettings it holds only keeps them. A change is written when writeThrough()
// or the destruction stores it: under the file's lock, onto what the file holds then, as a new
// file written whole beside it and renamed over it, and kept once more beside it (see
// kLastStoredSuffix). A change that could not be stored is dropped, so none is ever stored
// later, and the object reads what holds again.
// While the file can't be read, the values are what was read of it last and no change is
// stored. Any thread may make one; an object stays on its thread.
// It holds its QSettings rather than being one: Qt's sync() and status() are not virtual, and
// through a QSettings pointer they would store nothing and report success.
class TaroSettings : public QObject
{
    Q_OBJECT
public:
    explicit TaroSettings(QObject *parent = nullptr);
    ~TaroSettings() override;
    // The full path of the settings file in the data folder.
    static QString filePath();

    // Where this object's values come from.
    enum ReadState {
        // The file as it is (nothing, when there is no file yet).
        FileRead,
        // What this process read of the file last: it can't be read now.
        LastRead,
        // Not the file: it can't be read and was never read here. Every value is its default,
        // none the user's, except that nothing reaches outside (see kPortMappingKey).
        NothingRead
    };
    ReadState readState() const;
    // Why the file could not be read when this object was made or last stored; empty when it
    // could.
    QString readProblem() const;

    // Writes what was changed here to the file now. False, with why in `reason` when given, when
    // it did not reach the file (it can't be read, a read-only file or folder, a full disk): the
    // change is then dropped, and this object reads what the file holds. Logged once until a
    // write gets through again.
    bool writeThrough(QString *reason = nullptr);

    // The values, as QSettings gives them (groups and arrays as in Qt).
    QVariant value(const QString &key, const QVariant &fallback = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    bool contains(const QString &key) const;
    void remove(const QString &key);
    void clear();
    QStringList allKeys() const;
    QStringList childKeys() const;
    QStringList childGroups() const;
    void beginGroup(const QString &prefix);
    void endGroup();
    QString group() const;
    int beginReadArray(const QString &prefix);
    void beginWriteArray(const QString &prefix, int size = -1);
    void setArrayIndex(int index);
    void endArray();

    // The settings file.
    QString fileName() const;
    // AccessError after a change that could not be stored, else NoError.
    QSettings::Status status() const;
    // Whether a change could be stored now.
    bool isWritable() const;
    // Stores what was changed here (writeThrough()), or reads the file again when nothing was.
    void sync();

    // A damaged settings file this process kept aside (see kUnreadableSuffix), and whether what
    // was stored in it last was written back in its place (else the file started anew).
    struct KeptAside
    {
        QString file;
        bool restored = false;
    };
    // The last one kept aside since the last call, empty when none was.
    static KeptAside takeKeptAside();
    // Called, on the thread whose access found it and with no lock held, each time a damaged
    // file is kept aside; null for none.
    static void setKeptAsideListener(const std::function<void()> &listener);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit TaroSettings(const QString &memory, QObject *parent);
    // Reads the store into this object's values: what they are changed from.
    void reload();
    bool hasChanges() const;

    QString m_path;
    // The values, in the groups and arrays the caller is in.
    std::unique_ptr<QSettings> m_values;
    // The same values without a group, whatever group the caller is in.
    std::unique_ptr<QSettings> m_all;
    // The values as read, which the changes are taken against.
    QSettings::SettingsMap m_read;
    ReadState m_readState = FileRead;
    QString m_readProblem;
    QSettings::Status m_status = QSettings::NoError;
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
// there: none is overwritten. In its place goes what this process read of the file before, or,
// when it read nothing of it yet, a file started anew.
extern const char kUnreadableSuffix[];
// Every write keeps what it stored a second time, in a file of the settings file's name with
// this suffix. A damaged file found later is replaced with the newer of that and what this
// process read of the file last: the newest either program stored, or a hand edit read since.
extern const char kLastStoredSuffix[];
// The port the server listens on, and the one it takes when the setting is missing or is not
// a port number.
extern const char kServerPortKey[];
extern const int kDefaultServerPort;
// What reaches outside the machine, each on when absent: router port mapping and the PIN
// service registration. A file started anew after an unreadable one has both off.
extern const char kPortMappingKey[];
extern const char kPinRegistrationKey[];
// Why a change to the settings file can't be stored now (it can't be read, a full disk, a
// read-only file or folder), as a read of it and a probe beside it find; empty when it can.
// Tells a program whose change another program refused why that was.
QString settingsStoreProblem();
// Why the settings file can't be read now, as a read of it finds; empty when it can.
QString settingsReadProblem();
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

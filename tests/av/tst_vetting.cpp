#include "av/taroavchildvetter.h"
#include "av/taroavinput.h"
#include "av/taroavverdictstore.h"
#include "platform/tarofilestamp.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TaroMediaFixtures;

namespace {

// The vetter the daemon installs, its children forked by a server.
std::shared_ptr<TaroAvChildVetter> childVetter()
{
    auto vetter = std::make_shared<TaroAvChildVetter>(
        QStringLiteral(PLUME_DAEMON_PATH), QStringList { QStringLiteral("-vet") });
    vetter->setForkServer(true);
    return vetter;
}

// Shapes made by the hostile media script, in a folder of this run.
QString makeShapes(const QStringList &names)
{
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/shapes");
    QStringList missing;
    for (const QString &name : names) {
        if (!QFileInfo::exists(folder + QLatin1Char('/') + name))
            missing << name;
    }
    if (!missing.isEmpty()) {
        const ToolRun run = runTool(QStringLiteral("python3"),
            QStringList {
                QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/proc/hostile_shapes.py"), folder }
                + missing,
            600000);
        if (run.exitCode != 0) {
            qWarning() << "hostile_shapes.py:" << run.out << run.err;
            return QString();
        }
    }
    return folder;
}

class FakeVetter : public TaroAvVetter
{
public:
    Verdict vet(const QString &path, const std::function<bool()> &stopped, QString *why) override
    {
        paths << path;
        sawStopped = stopped && stopped();
        if (why)
            *why = reason;
        return verdict;
    }
    Verdict verdict = Passed;
    QString reason;
    QStringList paths;
    bool sawStopped = false;
};

// Verdicts kept as the daemon's database keeps them, by path.
class FakeStore : public TaroAvVerdictStore
{
public:
    bool find(const QString &path, Entry *entry) override
    {
        QMutexLocker lock(&mutex);
        const auto found = entries.constFind(path);
        if (found == entries.constEnd())
            return false;
        *entry = *found;
        return true;
    }
    void keep(const QString &path, const Entry &entry) override
    {
        QMutexLocker lock(&mutex);
        entries.insert(path, entry);
    }
    QMutex mutex;
    QHash<QString, Entry> entries; // guarded by mutex
};

// A fresh copy of an ordinary clip, new to every vetter.
QString ordinaryCopy(const QString &name)
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    if (clip.isEmpty())
        return QString();
    const QString copy = TaroTest::dataRoot() + QLatin1Char('/') + name;
    QFile::remove(copy);
    return QFile::copy(clip, copy) ? QFileInfo(copy).absoluteFilePath() : QString();
}

TaroAvVerdictStore::Entry stampOf(const QString &path, bool passed)
{
    TaroFileStamp stamp;
    TaroAvVerdictStore::Entry entry;
    if (!TaroFileStamp::read(path, &stamp))
        return entry;
    entry.size = stamp.size;
    entry.modified = stamp.modified;
    entry.device = stamp.device;
    entry.inode = stamp.inode;
    entry.changed = stamp.changed;
    entry.passed = passed;
    return entry;
}

bool sameStamp(const TaroAvVerdictStore::Entry &one, const TaroAvVerdictStore::Entry &other)
{
    return one.size == other.size && one.modified == other.modified && one.device == other.device
        && one.inode == other.inode && one.changed == other.changed;
}

// A file of `size` bytes that FFmpeg can't read, in place of `path`, given back the time of
// modification `path` had: a replacement only its inode and change time tell apart.
bool replaceKeepingTime(const QString &path, bool inPlace)
{
    const QFileInfo before(path);
    const qint64 size = before.size();
    const QDateTime modified = before.lastModified();
    const QString written = inPlace ? path : path + QStringLiteral(".new");
    QFile file(written);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray(int(size), 'x')) != size)
        return false;
    file.close();
    if (!inPlace
        && ::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData())
            != 0)
        return false;
    QFile replaced(path);
    if (!replaced.open(QIODevice::ReadWrite)
        || !replaced.setFileTime(modified, QFileDevice::FileModificationTime))
        return false;
    replaced.close();
    const QFileInfo after(path);
    return after.size() == size && after.lastModified() == modified;
}

// A Unix socket bound at `path`, held open while the object lives.
class BoundSocket
{
public:
    explicit BoundSocket(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        struct sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        if (size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0
            && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~BoundSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isBound() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Installs a vetter for one test and takes it away again.
class Installed
{
public:
    explicit Installed(const std::shared_ptr<TaroAvVetter> &vetter)
    {
        TaroAvVetter::install(vetter);
    }
    ~Installed() { TaroAvVetter::install(nullptr); }
};

} // namespace

class TestVetting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void opensOnlyWhatPassed_data();
    void opensOnlyWhatPassed();
    void vetsAFileOnceUntilItChanges();
    void keepsVerdictsInTheStoreForTheNextRun();
    void vetsAgainWhatChangedSinceItWasStored_data();
    void vetsAgainWhatChangedSinceItWasStored();
    void vetsAgainAFileReplacedWithItsTimePutBack_data();
    void vetsAgainAFileReplacedWithItsTimePutBack();
    void refusesWhatIsNoRegularFileWithoutOpeningIt_data();
    void refusesWhatIsNoRegularFileWithoutOpeningIt();
    void measuresTheChildNotTheProcessThatStartedIt();
    void sizesItsChildrenToTheMachine_data();
    void sizesItsChildrenToTheMachine();
    void runsOneChildAtOnceOnASmallMachine();
    void storesNoVerdictThatMayChangeAlone();
    void tellsAFileItCannotReadApart();
    void refusesEveryShapeAtOnce();
    void eightOpeningsOfANewFileAllOpen();
    void stopsTheChildWhenNoOneWaits();
    void vetsFilesOneAfterTheOtherInAChild();
};

void TestVetting::opensOnlyWhatPassed_data()
{
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("logged");

    QTest::newRow("passed") << int(TaroAvVetter::Passed) << QString() << false << true << QString();
    QTest::newRow("failed") << int(TaroAvVetter::Failed) << QStringLiteral("too dear") << false
                            << false << QStringLiteral("too dear");
    QTest::newRow("stopped") << int(TaroAvVetter::Undecided) << QStringLiteral("stopped") << true
                             << false << QStringLiteral("stopped");
    QTest::newRow("undecided") << int(TaroAvVetter::Undecided)
                               << QStringLiteral("its opening took past 60 s") << false << false
                               << QStringLiteral("its opening took past 60 s");
}

void TestVetting::opensOnlyWhatPassed()
{
    QFETCH(int, verdict);
    QFETCH(QString, reason);
    QFETCH(bool, stopped);
    QFETCH(bool, opens);
    QFETCH(QString, logged);
    const QString clip = videoAudioClip(QStringLiteral("mkv"));
    QVERIFY(!clip.isEmpty());
    auto fake = std::make_shared<FakeVetter>();
    fake->verdict = TaroAvVetter::Verdict(verdict);
    fake->reason = reason;
    Installed installed(fake);
    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(clip));
    input.setStopCheck([stopped] { return stopped; });
    QCOMPARE(input.open(), opens);
    QCOMPARE(fake->paths, QStringList { QFileInfo(clip).absoluteFilePath() });
    QCOMPARE(fake->sawStopped, stopped);
    if (!logged.isEmpty()) {
        const QString line
            = QStringLiteral("can't open '%1': %2").arg(QFileInfo(clip).absoluteFilePath(), logged);
        QVERIFY2(log.messages("av-in").contains(line), qPrintable(log.messages().join('\n')));
    }
}

void TestVetting::vetsAFileOnceUntilItChanges()
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    QVERIFY(!clip.isEmpty());
    const QString copy = TaroTest::dataRoot() + QStringLiteral("/vetted-once.mp4");
    QFile::remove(copy);
    QVERIFY(QFile::copy(clip, copy));
    auto vetter = childVetter();
    QString why;
    QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStarted(), 1);
    QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStarted(), 1);
    // Another time of modification: another file as far as anyone can tell.
    QFile file(copy);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(
        QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStarted(), 2);
    // Cut short to garbage: now refused, and refused again without a child.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
    file.close();
    QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Failed);
    QVERIFY2(why.contains(QStringLiteral("can't open")), qPrintable(why));
    QCOMPARE(vetter->childrenStarted(), 3);
    QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(vetter->childrenStarted(), 3);
}

void TestVetting::keepsVerdictsInTheStoreForTheNextRun()
{
    const QString ordinary = ordinaryCopy(QStringLiteral("stored-ordinary.mp4"));
    QVERIFY(!ordinary.isEmpty());
    const QString garbage = TaroTest::dataRoot() + QStringLiteral("/stored-garbage.mp4");
    QFile file(garbage);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(QByteArray(4096, 'x')), qint64(4096));
    file.close();
    auto store = std::make_shared<FakeStore>();
    QString refusal;
    {
        auto vetter = childVetter();
        vetter->setStore(store);
        QString why;
        QCOMPARE(vetter->vet(ordinary, {}, &why), TaroAvVetter::Passed);
        QCOMPARE(vetter->vet(garbage, {}, &refusal), TaroAvVetter::Failed);
        QCOMPARE(vetter->childrenStarted(), 2);
    }
    QCOMPARE(store->entries.size(), 2);
    const TaroAvVerdictStore::Entry passed = store->entries.value(ordinary);
    QVERIFY(passed.passed);
    QCOMPARE(passed.size, stampOf(ordinary, true).size);
    QCOMPARE(passed.modified, stampOf(ordinary, true).modified);
    const TaroAvVerdictStore::Entry failed = store->entries.value(garbage);
    QVERIFY(!failed.passed);
    QCOMPARE(failed.why, refusal);

    // The next run: both answered from the store, the refusal with its reason, no child.
    auto next = childVetter();
    next->setStore(store);
    QString why;
    QCOMPARE(next->vet(ordinary, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(next->vet(garbage, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(why, refusal);
    QCOMPARE(next->childrenStarted(), 0);
    // Kept in memory too: a store that lost them meanwhile is not asked again.
    store->entries.clear();
    QCOMPARE(next->vet(garbage, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(next->childrenStarted(), 0);
}

void TestVetting::vetsAgainWhatChangedSinceItWasStored_data()
{
    QTest::addColumn<qint64>("sizeChange");
    QTest::addColumn<qint64>("timeChange");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("children");

    QTest::addColumn<qint64>("inodeChange");
    QTest::addColumn<qint64>("changeTimeChange");

    QTest::newRow("same") << qint64(0) << qint64(0) << int(TaroAvVetter::Failed) << 0 << qint64(0)
                          << qint64(0);
    QTest::newRow("other size") << qint64(1) << qint64(0) << int(TaroAvVetter::Passed) << 1
                                << qint64(0) << qint64(0);
    QTest::newRow("a millisecond earlier")
        << qint64(0) << qint64(-1) << int(TaroAvVetter::Passed) << 1 << qint64(0) << qint64(0);
    // Information rows let a time wander this far; a verdict on what may be opened does not.
    QTest::newRow("two seconds later")
        << qint64(0) << qint64(2000) << int(TaroAvVetter::Passed) << 1 << qint64(0) << qint64(0);
    // Size and time put back: another file, or the same one written again.
    QTest::newRow("other inode") << qint64(0) << qint64(0) << int(TaroAvVetter::Passed) << 1
                                 << qint64(1) << qint64(0);
    QTest::newRow("changed a nanosecond later")
        << qint64(0) << qint64(0) << int(TaroAvVetter::Passed) << 1 << qint64(0) << qint64(1);
}

void TestVetting::vetsAgainWhatChangedSinceItWasStored()
{
    QFETCH(qint64, sizeChange);
    QFETCH(qint64, timeChange);
    QFETCH(int, verdict);
    QFETCH(int, children);
    QFETCH(qint64, inodeChange);
    QFETCH(qint64, changeTimeChange);
    const QString path = ordinaryCopy(QStringLiteral("changed-since.mp4"));
    QVERIFY(!path.isEmpty());
    // A refusal stored for the file as it was.
    auto store = std::make_shared<FakeStore>();
    TaroAvVerdictStore::Entry old = stampOf(path, false);
    QVERIFY(old.size > 0);
    old.size += sizeChange;
    old.modified += timeChange;
    old.inode += inodeChange;
    old.changed += changeTimeChange;
    old.why = QStringLiteral("refused before");
    store->entries.insert(path, old);
    auto vetter = childVetter();
    vetter->setStore(store);
    QString why;
    QCOMPARE(int(vetter->vet(path, {}, &why)), verdict);
    QCOMPARE(vetter->childrenStarted(), children);
    if (children == 0) {
        QCOMPARE(why, QStringLiteral("refused before"));
        return;
    }
    // The new verdict replaced the old one, for the file as it is now.
    const TaroAvVerdictStore::Entry now = store->entries.value(path);
    QVERIFY(now.passed);
    QVERIFY(sameStamp(now, stampOf(path, true)));
}

void TestVetting::vetsAgainAFileReplacedWithItsTimePutBack_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("renamed over it") << false << false;
    QTest::newRow("written again") << true << false;
    QTest::newRow("renamed over it, then a restart") << false << true;
    QTest::newRow("written again, then a restart") << true << true;
}

void TestVetting::vetsAgainAFileReplacedWithItsTimePutBack()
{
    QFETCH(bool, inPlace);
    QFETCH(bool, restarted);
    const QString path = ordinaryCopy(QStringLiteral("replaced.mp4"));
    QVERIFY(!path.isEmpty());
    auto store = std::make_shared<FakeStore>();
    auto vetter = childVetter();
    vetter->setStore(store);
    QString why;
    QCOMPARE(vetter->vet(path, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStarted(), 1);
    QVERIFY(replaceKeepingTime(path, inPlace));
    if (restarted) {
        vetter = childVetter();
        vetter->setStore(store);
    }
    // What passed was other bytes: vetted again, and refused for what it is now.
    QCOMPARE(vetter->vet(path, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(vetter->childrenStarted(), restarted ? 1 : 2);
    const TaroAvVerdictStore::Entry kept = store->entries.value(path);
    QVERIFY(!kept.passed);
    QVERIFY(sameStamp(kept, stampOf(path, false)));
    QCOMPARE(vetter->vet(path, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(vetter->childrenStarted(), restarted ? 1 : 2);
}

void TestVetting::refusesWhatIsNoRegularFileWithoutOpeningIt_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO") << QStringLiteral("fifo")
                          << QStringLiteral("it is a FIFO, not a regular file");
    QTest::newRow("link to a FIFO")
        << QStringLiteral("fifo-link") << QStringLiteral("it is a FIFO, not a regular file");
    QTest::newRow("socket") << QStringLiteral("socket")
                            << QStringLiteral("it is a socket, not a regular file");
    QTest::newRow("link to a device") << QStringLiteral("device-link")
                                      << QStringLiteral("it is a character device, not a "
                                                        "regular file");
    QTest::newRow("folder") << QStringLiteral("folder")
                            << QStringLiteral("it is a folder, not a regular file");
    QTest::newRow("missing") << QStringLiteral("missing")
                             << QStringLiteral("it can't be read: No such file or directory");
}

void TestVetting::refusesWhatIsNoRegularFileWithoutOpeningIt()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/not-regular-") + kind;
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/movie.mp4");
    const QByteArray name = QFile::encodeName(path);
    std::unique_ptr<BoundSocket> socket;
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0644), 0);
    } else if (kind == QLatin1String("fifo-link")) {
        QCOMPARE(
            ::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0644), 0);
        QVERIFY(QFile::link(QStringLiteral("pipe"), path));
    } else if (kind == QLatin1String("socket")) {
        socket = std::make_unique<BoundSocket>(path);
        QVERIFY(socket->isBound());
    } else if (kind == QLatin1String("device-link")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    }
    auto vetter = childVetter();
    auto store = std::make_shared<FakeStore>();
    vetter->setStore(store);
    Installed installed(vetter);
    TaroRecordingLogger log;
    // Opened, a FIFO would wait for a writer for good: the opening runs apart, and a writer
    // comes should it hang.
    std::atomic<int> opened { -1 };
    std::unique_ptr<QThread> opening(QThread::create([&] {
        TaroAvInput input(QUrl::fromLocalFile(path));
        opened = input.open() ? 1 : 0;
    }));
    opening->start();
    const bool back = opening->wait(30000);
    if (!back && kind.startsWith(QLatin1String("fifo"))) {
        QFile writer(path);
        if (writer.open(QIODevice::WriteOnly))
            writer.close();
        opening->wait();
    }
    QVERIFY2(back, "the opening waited for the file");
    QCOMPARE(opened.load(), 0);
    const QString line = QStringLiteral("can't open '%1': %2").arg(path, reason);
    QVERIFY2(log.messages("av-in").contains(line), qPrintable(log.messages().join('\n')));
    // No child, and nothing kept of it: there are no bytes to key a verdict by.
    QCOMPARE(vetter->childrenStarted(), 0);
    QVERIFY(store->entries.isEmpty());
}

void TestVetting::measuresTheChildNotTheProcessThatStartedIt()
{
    // This process holds well past the bound a child must stay below; the child, forked from
    // it, is measured for what it takes itself.
    constexpr qint64 kHeldMiB = 1024;
    const QByteArray held(int(kHeldMiB * 1024 * 1024), '\1');
    const QString path = ordinaryCopy(QStringLiteral("beside-a-large-process.mp4"));
    QVERIFY(!path.isEmpty());
    auto vetter = childVetter();
    TaroRecordingLogger log;
    QString why;
    QCOMPARE(vetter->vet(path, {}, &why), TaroAvVetter::Passed);
    const QString passed = log.messages("av-vet").join('\n');
    const QRegularExpressionMatch figure
        = QRegularExpression(QStringLiteral("passed: .* (\\d+) MB resident")).match(passed);
    QVERIFY2(figure.hasMatch(), qPrintable(passed));
    const qint64 resident = figure.captured(1).toLongLong();
    QVERIFY2(resident > 0 && resident < kHeldMiB / 2, qPrintable(passed));
    QVERIFY(held.at(held.size() - 1) == '\1');
}

void TestVetting::sizesItsChildrenToTheMachine_data()
{
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kGiB = 1024 * kMiB;
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("children");
    QTest::addColumn<qint64>("addressSpace");
    QTest::newRow("unknown") << qint64(0) << 1 << 768 * kMiB;
    QTest::newRow("1 GiB") << kGiB << 1 << 768 * kMiB;
    QTest::newRow("2 GB") << qint64(2000000000) << 1 << 953 * kMiB;
    QTest::newRow("2 GiB") << 2 * kGiB << 1 << 1024 * kMiB;
    QTest::newRow("3 GiB") << 3 * kGiB << 2 << 768 * kMiB;
    QTest::newRow("4 GiB") << 4 * kGiB << 2 << 1024 * kMiB;
    QTest::newRow("8 GiB") << 8 * kGiB << 4 << 1024 * kMiB;
    QTest::newRow("16 GiB") << 16 * kGiB << 4 << 1280 * kMiB;
    QTest::newRow("256 GiB") << 256 * kGiB << 4 << 1280 * kMiB;
}

void TestVetting::sizesItsChildrenToTheMachine()
{
    QFETCH(qint64, memory);
    QFETCH(int, children);
    QFETCH(qint64, addressSpace);
    const TaroAvChildVetter::Sizing expected { children, addressSpace };
    QVERIFY(TaroAvChildVetter::sizingFor(memory) == expected);
    // What the machine has left besides them: the daemon's own room.
    if (memory > 0 && children > 1)
        QVERIFY(qint64(children) * addressSpace <= memory / 2);
    // The bound a child gets is the one sized, as the child itself reads it.
    auto vetter = std::make_shared<TaroAvChildVetter>(QStringLiteral("/bin/sh"),
        QStringList { QStringLiteral("-c"),
            QStringLiteral("echo \"$(ulimit -v)\" >&2; exit %1")
                .arg(TaroAvChildVetter::kExitRefused),
            QStringLiteral("sh") });
    vetter->setMemoryFact([memory] { return memory; });
    QVERIFY(vetter->sizing() == expected);
    const QString path = ordinaryCopy(QStringLiteral("sized.mp4"));
    QVERIFY(!path.isEmpty());
    QString why;
    QCOMPARE(vetter->vet(path, {}, &why), TaroAvVetter::Failed);
    // A sanitized child maps terabytes of shadow: it is bounded by its resident size instead.
    const qint64 limit = vetter->limits().addressSpaceBytes;
    QVERIFY(limit == 0 || limit == addressSpace);
    QCOMPARE(why, limit == 0 ? QStringLiteral("unlimited") : QString::number(limit / 1024));
}

void TestVetting::runsOneChildAtOnceOnASmallMachine()
{
    // Each child holds a lock folder for a moment: a second child at once finds it taken.
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/one-at-once");
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QDir().mkpath(folder));
    auto vetter = std::make_shared<TaroAvChildVetter>(QStringLiteral("/bin/sh"),
        QStringList { QStringLiteral("-c"),
            QStringLiteral("if mkdir \"%1/held\"; then sleep 0.3; rmdir \"%1/held\"; "
                           "else touch \"%1/overlap\"; fi; exit %2")
                .arg(folder)
                .arg(TaroAvChildVetter::kExitPassed),
            QStringLiteral("sh") });
    vetter->setMemoryFact([] { return qint64(2000000000); });
    QCOMPARE(vetter->sizing().children, 1);
    constexpr int kFiles = 4;
    std::atomic<int> passed { 0 };
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = ordinaryCopy(QStringLiteral("small-machine-%1.mp4").arg(i));
        QVERIFY(!path.isEmpty());
        threads.emplace_back(QThread::create([vetter, path, &passed] {
            if (vetter->vet(path, {}, nullptr) == TaroAvVetter::Passed)
                ++passed;
        }));
    }
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(120000));
    QCOMPARE(passed.load(), kFiles);
    QCOMPARE(vetter->childrenStarted(), kFiles);
    QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/overlap")), "two children ran at once");
}

void TestVetting::vetsFilesOneAfterTheOtherInAChild()
{
    // Ordinary files, one FFmpeg can't read amid them.
    const QString garbage = TaroTest::dataRoot() + QStringLiteral("/not-media.mp4");
    QFile bytes(garbage);
    QVERIFY(bytes.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(bytes.write(QByteArray(64 * 1024, '\x5a')) == 64 * 1024);
    bytes.close();
    QStringList paths;
    for (int i = 0; i < 6; ++i) {
        paths << ordinaryCopy(QStringLiteral("one-after-the-other-%1.mp4").arg(i));
        QVERIFY(!paths.last().isEmpty());
    }
    paths.insert(3, QFileInfo(garbage).absoluteFilePath());
    auto vetter = childVetter();
    TaroRecordingLogger log;
    for (const QString &path : qAsConst(paths)) {
        QString why;
        const TaroAvVetter::Verdict verdict = vetter->vet(path, {}, &why);
        if (path == paths.at(3)) {
            QVERIFY2(verdict == TaroAvVetter::Failed, qPrintable(why));
            QVERIFY2(!why.contains(QStringLiteral("bounds")), qPrintable(why));
        } else {
            QVERIFY2(verdict == TaroAvVetter::Passed, qPrintable(path + QStringLiteral(": ") + why));
        }
    }
    QCOMPARE(vetter->childrenStarted(), paths.size());
    QCOMPARE(vetter->programsStarted(), 1);
    // Fewer children than files; the refusal ended its child, the files after it had another.
    QVERIFY2(vetter->childProcesses() >= 2 && vetter->childProcesses() < paths.size(),
        qPrintable(QString::number(vetter->childProcesses())));
    QCOMPARE(log.messages("av-vet").filter(QStringLiteral("passed: ")).size(), paths.size() - 1);
}

void TestVetting::storesNoVerdictThatMayChangeAlone()
{
    const QString path = ordinaryCopy(QStringLiteral("undecided.mp4"));
    QVERIFY(!path.isEmpty());
    auto store = std::make_shared<FakeStore>();
    // Stopped: no verdict at all, the next request vets it.
    auto vetter = childVetter();
    vetter->setStore(store);
    QString why;
    QCOMPARE(vetter->vet(
                 path, [] { return true; }, &why),
        TaroAvVetter::Undecided);
    QCOMPARE(why, QStringLiteral("stopped"));
    QVERIFY(store->entries.isEmpty());

    // A child that could not read the file: refused for this run only, since permissions
    // change without the file's size or time.
    auto unreadable = std::make_shared<TaroAvChildVetter>(QStringLiteral("/bin/sh"),
        QStringList { QStringLiteral("-c"),
            QStringLiteral("echo \"av-vet: can't read '$1': Permission denied\" >&2; exit %1")
                .arg(TaroAvChildVetter::kExitUnreadable),
            QStringLiteral("sh") });
    unreadable->setStore(store);
    QCOMPARE(unreadable->vet(path, {}, &why), TaroAvVetter::Failed);
    QVERIFY2(why.contains(QStringLiteral("Permission denied")), qPrintable(why));
    QVERIFY(store->entries.isEmpty());
    QCOMPARE(unreadable->vet(path, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(unreadable->childrenStarted(), 1);
}

void TestVetting::tellsAFileItCannotReadApart()
{
    // Gone between the parent's look and the child's opening: the child can't read it.
    const QString missing = TaroTest::dataRoot() + QStringLiteral("/gone-before-vetting.mp4");
    QFile::remove(missing);
    QProcess child;
    child.start(QStringLiteral(PLUME_DAEMON_PATH), { QStringLiteral("-vet"), missing });
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), TaroAvChildVetter::kExitUnreadable);
    QVERIFY2(child.readAllStandardError().contains("can't read"), "no reason given");
}

void TestVetting::refusesEveryShapeAtOnce()
{
    const QStringList shapes { "sample-counts.mp4", "fragment-counts.mp4", "falling-cues.mkv",
        "falling-cues-first.mkv", "programs.ts", "freeform-tags.mp4" };
    const QString folder = makeShapes(shapes);
    QVERIFY(!folder.isEmpty());
    auto vetter = childVetter();
    struct Outcome
    {
        std::atomic<int> verdict { -1 };
        QString why;
        qint64 took = 0;
    };
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::unique_ptr<QThread>> threads;
    for (const QString &name : shapes) {
        outcomes.push_back(std::make_unique<Outcome>());
        Outcome *outcome = outcomes.back().get();
        const QString path = folder + QLatin1Char('/') + name;
        threads.emplace_back(QThread::create([vetter, path, outcome] {
            QElapsedTimer clock;
            clock.start();
            QString why;
            const TaroAvVetter::Verdict verdict = vetter->vet(path, {}, &why);
            outcome->took = clock.elapsed();
            outcome->why = why;
            outcome->verdict = verdict;
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(600000));
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &outcome = *outcomes[i];
        qInfo("%s: refused after %.1f s: %s", qPrintable(shapes.at(int(i))), outcome.took / 1000.0,
            qPrintable(outcome.why));
        QVERIFY2(outcome.verdict == TaroAvVetter::Failed,
            qPrintable(shapes.at(int(i)) + QStringLiteral(": ") + outcome.why));
        // Each holds a stream that plays: refused for its cost.
        QVERIFY2(!outcome.why.contains(QStringLiteral("no stream")), qPrintable(outcome.why));
    }
    // One child a file, and one more for each that gave its place to another's first run.
    QCOMPARE(vetter->childrenStarted(), shapes.size() + vetter->childrenGivenUp());
}

void TestVetting::eightOpeningsOfANewFileAllOpen()
{
    const QString folder = makeShapes({ QStringLiteral("episode.mkv") });
    QVERIFY(!folder.isEmpty());
    auto vetter = childVetter();
    Installed installed(vetter);
    const QString path = folder + QStringLiteral("/episode.mkv");
    std::atomic<int> opened { 0 };
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(QThread::create([path, &opened] {
            TaroAvInput input(QUrl::fromLocalFile(path));
            if (input.open() && input.attachments().size() == 20)
                ++opened;
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(600000));
    QCOMPARE(opened.load(), 8);
    QCOMPARE(vetter->childrenStarted(), 1);
}

void TestVetting::stopsTheChildWhenNoOneWaits()
{
    const QString folder = makeShapes({ QStringLiteral("falling-cues.mkv") });
    QVERIFY(!folder.isEmpty());
    const QString path = folder + QStringLiteral("/falling-cues-stopped.mkv");
    QFile::remove(path);
    QVERIFY(QFile::copy(folder + QStringLiteral("/falling-cues.mkv"), path));
    auto vetter = childVetter();
    std::atomic<bool> firstGone { false };
    std::atomic<bool> secondGone { false };
    QElapsedTimer clock;
    std::atomic<qint64> firstBack { -1 };
    std::atomic<qint64> secondBack { -1 };
    std::atomic<int> firstVerdict { -1 };
    std::atomic<int> secondVerdict { -1 };
    std::unique_ptr<QThread> first(QThread::create([&] {
        firstVerdict = vetter->vet(
            path, [&] { return firstGone.load(); }, nullptr);
        firstBack = clock.elapsed();
    }));
    clock.start();
    first->start();
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), 1, 60000);
    std::unique_ptr<QThread> second(QThread::create([&] {
        secondVerdict = vetter->vet(
            path, [&] { return secondGone.load(); }, nullptr);
        secondBack = clock.elapsed();
    }));
    second->start();
    // The first client leaves; the second still waits, so the child goes on for it.
    QThread::msleep(200);
    firstGone = true;
    QThread::msleep(500);
    QCOMPARE(firstBack.load(), qint64(-1));
    QCOMPARE(secondBack.load(), qint64(-1));
    const qint64 secondLeft = clock.elapsed();
    secondGone = true;
    QVERIFY(first->wait(60000));
    QVERIFY(second->wait(60000));
    QCOMPARE(firstVerdict.load(), int(TaroAvVetter::Undecided));
    QCOMPARE(secondVerdict.load(), int(TaroAvVetter::Undecided));
    QVERIFY2(firstBack - secondLeft < 2000,
        qPrintable(QStringLiteral("the child lived %1 ms after the last client left")
                       .arg(firstBack - secondLeft)));
    // No verdict was kept: the next request vets it again.
    std::atomic<bool> again { false };
    std::unique_ptr<QThread> third(QThread::create([&] {
        vetter->vet(
            path, [&] { return again.load(); }, nullptr);
    }));
    third->start();
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), 2, 60000);
    again = true;
    QVERIFY(third->wait(60000));
}

TARO_TEST_MAIN(TestVetting)
#include "tst_vetting.moc"

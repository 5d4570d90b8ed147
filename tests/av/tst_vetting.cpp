#include "av/taroavchildvetter.h"
#include "av/taroavinput.h"
#include "av/taroavverdictstore.h"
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
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace TaroMediaFixtures;

namespace {

// The vetter the daemon installs.
std::shared_ptr<TaroAvChildVetter> childVetter()
{
    return std::make_shared<TaroAvChildVetter>(
        QStringLiteral(PLUME_DAEMON_PATH), QStringList { QStringLiteral("-vet") });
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
    const QFileInfo file(path);
    return TaroAvVerdictStore::Entry { file.size(), file.lastModified().toMSecsSinceEpoch(), passed,
        QString() };
}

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
    void storesNoVerdictThatMayChangeAlone();
    void tellsAFileItCannotReadApart();
    void refusesEveryShapeAtOnce();
    void eightOpeningsOfANewFileAllOpen();
    void stopsTheChildWhenNoOneWaits();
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

    QTest::newRow("same") << qint64(0) << qint64(0) << int(TaroAvVetter::Failed) << 0;
    QTest::newRow("other size") << qint64(1) << qint64(0) << int(TaroAvVetter::Passed) << 1;
    QTest::newRow("a millisecond earlier")
        << qint64(0) << qint64(-1) << int(TaroAvVetter::Passed) << 1;
    // Information rows let a time wander this far; a verdict on what may be opened does not.
    QTest::newRow("two seconds later")
        << qint64(0) << qint64(2000) << int(TaroAvVetter::Passed) << 1;
}

void TestVetting::vetsAgainWhatChangedSinceItWasStored()
{
    QFETCH(qint64, sizeChange);
    QFETCH(qint64, timeChange);
    QFETCH(int, verdict);
    QFETCH(int, children);
    const QString path = ordinaryCopy(QStringLiteral("changed-since.mp4"));
    QVERIFY(!path.isEmpty());
    // A refusal stored for the file as it was.
    auto store = std::make_shared<FakeStore>();
    TaroAvVerdictStore::Entry old = stampOf(path, false);
    old.size += sizeChange;
    old.modified += timeChange;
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
    const TaroAvVerdictStore::Entry stamp = stampOf(path, true);
    QVERIFY(now.passed);
    QCOMPARE(now.size, stamp.size);
    QCOMPARE(now.modified, stamp.modified);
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
    QCOMPARE(vetter->childrenStarted(), shapes.size());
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

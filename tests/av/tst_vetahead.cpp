#include "av/taroavchildvetter.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include <unistd.h>

using namespace TaroMediaFixtures;

namespace {

// The vetter the daemon installs, with a child started ahead.
std::shared_ptr<TaroAvChildVetter> aheadVetter()
{
    auto vetter = std::make_shared<TaroAvChildVetter>(
        QStringLiteral(PLUME_DAEMON_PATH), QStringList { QStringLiteral("-vet") });
    vetter->setStartAhead(true);
    return vetter;
}

// Shapes made by the hostile media script, in a folder of this run.
QString makeShape(const QString &name)
{
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/shapes");
    const QString path = folder + QLatin1Char('/') + name;
    if (QFileInfo::exists(path))
        return path;
    const ToolRun run = runTool(QStringLiteral("python3"),
        QStringList {
            QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/proc/hostile_shapes.py"), folder, name },
        600000);
    if (run.exitCode != 0) {
        qWarning() << "hostile_shapes.py:" << run.out << run.err;
        return QString();
    }
    return path;
}

// A copy of `source` under a name of its own: a file new to any vetter.
QString copyOf(const QString &source, const QString &name)
{
    const QString path = TaroTest::dataRoot() + QLatin1Char('/') + name;
    QFile::remove(path);
    return QFile::copy(source, path) ? path : QString();
}

// This process's children started ahead (their command line names the pipe).
QList<int> childrenAhead()
{
    QList<int> found;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (after.value(1) == self.toLatin1()
            && cmdline.readAll().contains(QByteArray("\0-next\0", 7)))
            found << entry.toInt();
    }
    return found;
}

} // namespace

class TestVetAhead : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void givesTheNextFileToTheChildStartedAhead();
    void holdsTheChildAheadToTheSameBounds();
    void endsTheChildAheadWhenItsClientLeaves();
    void endsTheChildAheadWithTheVetter();
    void vetsWithoutAChildAheadWhereNoPipeCanBeMade_data();
    void vetsWithoutAChildAheadWhereNoPipeCanBeMade();
    void startsAheadBesideAFullTemporaryFolder();
};

void TestVetAhead::initTestCase()
{
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
}

void TestVetAhead::givesTheNextFileToTheChildStartedAhead()
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    QVERIFY(!clip.isEmpty());
    auto vetter = aheadVetter();
    // No child waits before the first new file: it starts its own, and one ahead.
    QCOMPARE(vetter->childrenStartedAhead(), 0);
    QString why;
    const QString first = copyOf(clip, QStringLiteral("ahead-first.mp4"));
    QCOMPARE(vetter->vet(first, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStartedAhead(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(vetter->hasChildAhead(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(childrenAhead().size(), 1, 20000);
    const int ahead = childrenAhead().value(0);
    // The next files go to the child that waits, each starting the next one.
    for (int i = 0; i < 3; ++i) {
        const QString copy = copyOf(clip, QStringLiteral("ahead-next%1.mp4").arg(i));
        QCOMPARE(vetter->vet(copy, {}, &why), TaroAvVetter::Passed);
        QCOMPARE(vetter->childrenStarted(), 2 + i);
        QCOMPARE(vetter->childrenStartedAhead(), 2 + i);
    }
    QVERIFY(!childrenAhead().contains(ahead));
    // A known file takes no child.
    QCOMPARE(vetter->vet(first, {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStartedAhead(), 4);
}

void TestVetAhead::holdsTheChildAheadToTheSameBounds()
{
    // Refused through a child started ahead as through one of its own: the shape's index takes
    // more than the address space allows, a file FFmpeg can't read is refused.
    const QString shape = makeShape(QStringLiteral("sample-counts.mp4"));
    QVERIFY(!shape.isEmpty());
    const QString garbage = TaroTest::dataRoot() + QStringLiteral("/ahead-garbage.mp4");
    QFile file(garbage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
    file.close();
    const QString clip = videoAudioClip(QStringLiteral("mkv"));
    auto vetter = aheadVetter();
    QString why;
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("ahead-bounds.mkv")), {}, &why),
        TaroAvVetter::Passed);
    QTRY_VERIFY_WITH_TIMEOUT(vetter->hasChildAhead(), 20000);
    QCOMPARE(vetter->vet(shape, {}, &why), TaroAvVetter::Failed);
    QVERIFY2(!why.isEmpty(), "no reason given");
    QCOMPARE(vetter->childrenStartedAhead(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(vetter->hasChildAhead(), 20000);
    QCOMPARE(vetter->vet(garbage, {}, &why), TaroAvVetter::Failed);
    QCOMPARE(vetter->childrenStartedAhead(), 3);
}

void TestVetAhead::endsTheChildAheadWhenItsClientLeaves()
{
    const QString slow = makeShape(QStringLiteral("falling-cues.mkv"));
    QVERIFY(!slow.isEmpty());
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    auto vetter = aheadVetter();
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("ahead-leave.mp4")), {}, nullptr),
        TaroAvVetter::Passed);
    QTRY_VERIFY_WITH_TIMEOUT(vetter->hasChildAhead(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(childrenAhead().size(), 1, 20000);
    const int working = childrenAhead().value(0);
    std::atomic<bool> gone { false };
    std::atomic<int> verdict { -1 };
    const QString copy = copyOf(slow, QStringLiteral("ahead-leave-cues.mkv"));
    std::unique_ptr<QThread> request(QThread::create([&] {
        verdict = vetter->vet(
            copy, [&gone] { return gone.load(); }, nullptr);
    }));
    const auto leave = qScopeGuard([&] {
        gone = true;
        request->wait();
    });
    request->start();
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), 2, 20000);
    QVERIFY(!request->wait(500));
    QElapsedTimer clock;
    clock.start();
    gone = true;
    QVERIFY(request->wait(20000));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(verdict.load(), int(TaroAvVetter::Undecided));
    QTRY_VERIFY_WITH_TIMEOUT(!childrenAhead().contains(working), 5000);
}

void TestVetAhead::endsTheChildAheadWithTheVetter()
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    auto vetter = aheadVetter();
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("ahead-end.mp4")), {}, nullptr),
        TaroAvVetter::Passed);
    QTRY_COMPARE_WITH_TIMEOUT(childrenAhead().size(), 1, 20000);
    QElapsedTimer clock;
    clock.start();
    vetter.reset();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(childrenAhead().isEmpty(), 5000);
}

void TestVetAhead::vetsWithoutAChildAheadWhereNoPipeCanBeMade_data()
{
    QTest::addColumn<bool>("readOnly"); // else missing
    QTest::newRow("missing folder") << false;
    QTest::newRow("read-only folder") << true;
}

void TestVetAhead::vetsWithoutAChildAheadWhereNoPipeCanBeMade()
{
    QFETCH(bool, readOnly);
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    const QString folder = TaroTest::dataRoot()
        + (readOnly ? QStringLiteral("/read-only-tmp") : QStringLiteral("/no-such-folder"));
    TaroSmallDisk disk;
    if (readOnly) {
        QString failed = disk.mount(folder, 1024 * 1024);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        failed = disk.setReadOnly(true);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    const QByteArray before = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([before] { qputenv("TMPDIR", before); });
    qputenv("TMPDIR", QFile::encodeName(folder));
    TaroRecordingLogger log;
    auto vetter = aheadVetter();
    for (int i = 0; i < 3; ++i) {
        const QString copy = copyOf(clip, QStringLiteral("ahead-nopipe%1.mp4").arg(i));
        QCOMPARE(vetter->vet(copy, {}, nullptr), TaroAvVetter::Passed);
    }
    QCOMPARE(vetter->childrenStarted(), 3);
    QCOMPARE(vetter->childrenStartedAhead(), 0);
    QVERIFY(!vetter->hasChildAhead());
    // Said once, with the folder that failed.
    const QStringList said = log.messages("av-vet").filter(QStringLiteral("no child is started"));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().contains(folder), qPrintable(said.first()));
}

void TestVetAhead::startsAheadBesideAFullTemporaryFolder()
{
    // A pipe takes no room on the disk: a full one still has them.
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/full-tmp");
    TaroSmallDisk disk;
    QString failed = disk.mount(folder, 1024 * 1024);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    failed = disk.fill();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QByteArray before = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([before] { qputenv("TMPDIR", before); });
    qputenv("TMPDIR", QFile::encodeName(folder));
    auto vetter = aheadVetter();
    for (int i = 0; i < 2; ++i) {
        const QString copy = copyOf(clip, QStringLiteral("ahead-full%1.mp4").arg(i));
        QCOMPARE(vetter->vet(copy, {}, nullptr), TaroAvVetter::Passed);
    }
    QCOMPARE(vetter->childrenStartedAhead(), 2);
    vetter.reset();
    // Nothing of it stays in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

TARO_TEST_MAIN(TestVetAhead)
#include "tst_vetahead.moc"

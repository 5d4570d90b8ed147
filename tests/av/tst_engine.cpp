/*
 * Checks the start of the media engine and what it sets up for the whole process: the log
 * callback, log level, thread count, fontconfig file and allocation cap. initTestCase starts the
 * engine under conditions that later slots rely on, so it has to come first. The log tests send
 * lines through av_log with fake objects and read them back from a TaroRecordingLogger. FFmpeg's
 * log level is shared by the process, so the slots that change it set it again before they end.
 */
#include "av/taroavengine.h"
#include "av/taroavfonts.h"
#include "core/tarosettings.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cstddef>
#include <cstring>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// Stands in for an FFmpeg object in av_log, which takes the first field of whatever it is given to
// be the AVClass pointer. That field must therefore stay first.
struct FakeContext
{
    const AVClass *avClass;
    void *parent;
};

const char *itemName(void *object)
{
    return static_cast<FakeContext *>(object)->avClass->class_name;
}

// The name is kept as a pointer and not copied, so it must outlive the class; the callers pass
// literals.
AVClass makeClass(const char *name, bool withParent)
{
    AVClass avClass;
    // Zeroed first, so that the callbacks and fields not set below read as absent.
    std::memset(&avClass, 0, sizeof(avClass));
    avClass.class_name = name;
    avClass.item_name = itemName;
    avClass.version = LIBAVUTIL_VERSION_INT;
    // The offset tells the logger where in the object its parent pointer lies. 0 means that the
    // class has no parent field, which is not the same as a field holding null, as in m_orphan.
    avClass.parent_log_context_offset = withParent ? int(offsetof(FakeContext, parent)) : 0;
    return avClass;
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void assemblesLogLines_data();
    void assemblesLogLines();
    void mapsLogLevels_data();
    void mapsLogLevels();
    void countsOnlyProcessorsItMayUse();
    void secondStartChangesNothing();
    void buildsFontCacheUnderCacheFolder();
    void capsOneFfmpegAllocation();

private:
    // The contexts below point at these classes and at each other, so all of them live as long as
    // the test object.
    AVClass m_alpha = makeClass("alpha", false);
    AVClass m_beta = makeClass("beta", false);
    AVClass m_child = makeClass("child", true);
    FakeContext m_a { &m_alpha, nullptr };
    FakeContext m_b { &m_beta, nullptr };
    FakeContext m_c { &m_child, &m_a };
    FakeContext m_orphan { &m_child, nullptr };
};

void TestEngine::initTestCase()
{
    // The engine's own fontconfig file is what is looked at here: none is given.
    qunsetenv("FONTCONFIG_FILE");
    // Held to one processor at start-up, the engine counts the one it may use, not the
    // machine's.
    cpu_set_t before;
    CPU_ZERO(&before);
    QCOMPARE(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the lowest processor in the current mask and not simply number 0, which this process
    // may not be allowed to use.
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++cpu) {
        if (CPU_ISSET(cpu, &before))
            CPU_SET(cpu, &one);
    }
    QCOMPARE(sched_setaffinity(0, sizeof(one), &one), 0);
    initMediaEngine();
    // The mask goes back only after the start, so the engine has done its counting while held to
    // one processor.
    QCOMPARE(sched_setaffinity(0, sizeof(before), &before), 0);
}

// Each call is "object|level|text": object a, b, c (child of a), o (child without parent)
// or n (none).
void TestEngine::assemblesLogLines_data()
{
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("expected"); // "level|message"
    QTest::addColumn<int>("avLevel");

    // FFmpeg's levels are 8 apart, from 0 for panic to 56 for trace. The expected ones run from 0
    // for debug to 4 for error, so 32 (info) comes out as 2, while 16, 8 and 0 all come out as 4.
    QTest::newRow("partial then complete") << QStringList { "a|32|abc", "a|32|def\n" }
                                           << QStringList { "2|[alpha] abcdef" } << AV_LOG_INFO;
    // Text from b drops the pending "abc" of a, and "def" then starts a line of its own with a new
    // prefix.
    QTest::newRow("interleaved contexts drop the unfinished line")
        << QStringList { "a|32|abc", "b|32|xyz\n", "a|32|def\n" }
        << QStringList { "2|[beta] xyz", "2|[alpha] def" } << AV_LOG_INFO;
    QTest::newRow("parent prefix") << QStringList { "c|16|broken\n" }
                                   << QStringList { "4|[alpha] [child] broken" } << AV_LOG_INFO;
    QTest::newRow("missing parent")
        << QStringList { "o|24|careful\n" } << QStringList { "3|[child] careful" } << AV_LOG_INFO;
    QTest::newRow("no object") << QStringList { "n|8|plain\n" } << QStringList { "4|plain" }
                               << AV_LOG_INFO;
    // Only the warning is dropped; the next row sends the same text at info and it is kept.
    QTest::newRow("dropped underflow warning")
        << QStringList { "a|24|VBV underflow (frame 3)\n" } << QStringList {} << AV_LOG_INFO;
    QTest::newRow("underflow at info is kept")
        << QStringList { "a|32|VBV underflow (frame 3)\n" }
        << QStringList { "2|[alpha] VBV underflow (frame 3)" } << AV_LOG_INFO;
    QTest::newRow("level filter") << QStringList { "a|48|hidden\n", "a|32|shown\n" }
                                  << QStringList { "2|[alpha] shown" } << AV_LOG_INFO;
    QTest::newRow("debug and verbose")
        << QStringList { "a|48|d\n", "a|40|v\n", "a|56|t\n" }
        << QStringList { "0|[alpha] d", "1|[alpha] v", "0|[alpha] t" } << AV_LOG_TRACE;
    const QString longText(2000, QLatin1Char('x'));
    // The prefix counts towards the limit: "[alpha] " takes 8 characters, which leaves 1015 of the
    // 2000.
    const QString cut = (QStringLiteral("[alpha] ") + longText).left(1023);
    QTest::newRow("cut at 1023 characters")
        << QStringList { "a|32|" + longText + "\n" } << QStringList { "2|" + cut } << AV_LOG_INFO;
    // The first call has no newline, so the cut line waits. The second one adds nothing to it but
    // still ends it, which gives one record.
    QTest::newRow("full pending line takes no more text") << QStringList { "a|32|" + longText,
        "a|32|tail\n" } << QStringList { "2|" + cut } << AV_LOG_INFO;
    QTest::newRow("panic") << QStringList { "a|0|gone\n" } << QStringList { "4|[alpha] gone" }
                           << AV_LOG_PANIC;
}

void TestEngine::assemblesLogLines()
{
    QFETCH(QStringList, calls);
    QFETCH(QStringList, expected);
    QFETCH(int, avLevel);

    const int before = av_log_get_level();
    av_log_set_level(avLevel);
    // The level is set before the logger is made, and the reset line goes out at panic so that it
    // passes at each row's level. clear() then removes its record.
    TaroRecordingLogger logger;
    // Forget any line an earlier row left unfinished.
    av_log(nullptr, AV_LOG_PANIC, "reset\n");
    logger.clear();
    for (const QString &call : calls) {
        const QStringList parts = call.split(QLatin1Char('|'));
        void *object = nullptr;
        if (parts[0] == "a")
            object = &m_a;
        else if (parts[0] == "b")
            object = &m_b;
        else if (parts[0] == "c")
            object = &m_c;
        else if (parts[0] == "o")
            object = &m_orphan;
        // The text is passed through "%s", so a percent sign in a row would not be read as a
        // format. For "n" the object stays null.
        av_log(object, parts[1].toInt(), "%s", parts[2].toUtf8().constData());
    }
    // Put back before the checks, as a failing comparison would return and leave the row's level
    // in place.
    av_log_set_level(before);

    QStringList got;
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        QCOMPARE(record.tag, QByteArray("av-lib"));
        got << QString::number(record.level) + QLatin1Char('|') + record.message;
    }
    QCOMPARE(got, expected);
}

void TestEngine::mapsLogLevels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("expected");
    QTest::newRow("debug") << 0 << AV_LOG_DEBUG;
    QTest::newRow("verbose") << 1 << AV_LOG_VERBOSE;
    QTest::newRow("info") << 2 << AV_LOG_INFO;
    QTest::newRow("warning") << 3 << AV_LOG_WARNING;
    QTest::newRow("error") << 4 << AV_LOG_ERROR;
    QTest::newRow("panic only") << 5 << AV_LOG_PANIC;
    QTest::newRow("6 unchanged") << 6 << -1;
    QTest::newRow("-1 unchanged") << -1 << -1;
}

void TestEngine::mapsLogLevels()
{
    QFETCH(int, level);
    QFETCH(int, expected);
    // AV_LOG_QUIET is -8, so this is -1, a level that none of the mapped rows gives. Finding it
    // afterwards shows that the call changed nothing.
    av_log_set_level(AV_LOG_QUIET + 7);
    setAvLogLevel(level);
    QCOMPARE(av_log_get_level(), expected == -1 ? AV_LOG_QUIET + 7 : expected);
    av_log_set_level(AV_LOG_PANIC);
}

void TestEngine::countsOnlyProcessorsItMayUse()
{
    // Started held to one processor (see initTestCase); the mask is back to all of them now.
    QCOMPARE(mediaThreadCount(), 1);
}

void TestEngine::secondStartChangesNothing()
{
    // A clock of 0 is accepted; what counts is that the second start gives the same value.
    const int threads = mediaThreadCount();
    const int clock = cpuMegahertz();
    QVERIFY(clock >= 0);
    // Differs from panic on purpose, so that a start which set the level again would show.
    av_log_set_level(AV_LOG_INFO);
    QCOMPARE(initMediaEngine(), 0);
    QCOMPARE(av_log_get_level(), AV_LOG_INFO); // not reset to panic again
    QCOMPARE(mediaThreadCount(), threads);
    QCOMPARE(cpuMegahertz(), clock);
    QVERIFY(avcodec_find_encoder_by_name("libx264"));
    av_log_set_level(AV_LOG_PANIC);
}

// Makes nothing itself: it looks at what the engine left behind. The variable must name the
// engine's file, which works as a check because initTestCase cleared it before the start.
void TestEngine::buildsFontCacheUnderCacheFolder()
{
    const QString folder = cacheFolder() + QStringLiteral("/fontconfig");
    QCOMPARE(QString::fromUtf8(fontconfigFile()), folder + QStringLiteral("/fonts.conf"));
    QCOMPARE(qgetenv("FONTCONFIG_FILE"), fontconfigFile());
    QFile conf(QString::fromUtf8(fontconfigFile()));
    QVERIFY(conf.open(QIODevice::ReadOnly));
    QVERIFY(conf.readAll().contains("<cachedir>" + (folder + "/cache").toUtf8() + "</cachedir>"));
    const QStringList caches
        = QDir(folder + QStringLiteral("/cache")).entryList(QDir::Files | QDir::NoDotAndDotDot);
    QVERIFY2(!caches.isEmpty(), "fontconfig wrote no cache");
}

void TestEngine::capsOneFfmpegAllocation()
{
    // What a file claims past the cap is refused; an 8K picture in four bytes a pixel is not.
    const size_t picture = size_t(7680) * 4320 * 4;
    QVERIFY(picture < kFfmpegAllocationLimit);
    void *large = av_malloc(picture);
    QVERIFY(large);
    av_free(large);
    QVERIFY(!av_malloc(kFfmpegAllocationLimit + 1));
    void *grown = av_malloc(16);
    QVERIFY(grown);
    // A refused av_realloc leaves the old block as it was, so it still has to be freed.
    QVERIFY(!av_realloc(grown, kFfmpegAllocationLimit + 1));
    av_free(grown);
}

TARO_TEST_MAIN(TestEngine)
#include "tst_engine.moc"

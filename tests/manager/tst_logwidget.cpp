/*
 * Drives a TaroLogWidget through its public calls and checks the lines it holds, the part it
 * shows, what it paints and what it saves. Tests build a View of their own, feed it by log() for
 * lines of this process or by appendRecords() for finished records, and compare the tab-separated
 * fields that come back. The widget is the process's active logger for as long as it lives, so a
 * View goes out of scope before the next test starts. New lines reach the visible part only after
 * a posted event, which settle() delivers. The last test writes from several threads while the GUI
 * thread appends and repaints.
 */
#include "core/taroevent.h"
#include "manager/tarologwidget.h"
#include "support/tarotestenv.h"

#include <QApplication>
#include <QHelpEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QToolTip>
#include <QtTest>

namespace {

// Builds a line in the widget's own form: level letter, time, tag and message, parted by tabs,
// which field() finds at 0 to 3. The fixed time lets tests compare whole lines; lines made by
// log() carry the time of the call and go through timeless() first.
QByteArray record(char letter, const QByteArray &tag, const QByteArray &message)
{
    return QByteArray(1, letter) + "\t12:00:00\t" + tag + '\t' + message;
}

// Messages run from `from` to from + count - 1, so numbered("d", 3040, 20) ends with 3059.
// Neighbours differ, so none is folded into the line before it.
QList<QByteArray> numbered(const QByteArray &tag, int from, int count)
{
    QList<QByteArray> records;
    for (int i = from; i < from + count; ++i)
        records << record('I', tag, QByteArray::number(i));
    return records;
}

// Takes one column out of the lines. value() gives an empty array where a line has too few fields,
// so a missing repeat count compares as empty instead of asserting.
QList<QByteArray> field(const QList<QByteArray> &lines, int index)
{
    QList<QByteArray> values;
    for (const QByteArray &line : lines)
        values << line.split('\t').value(index);
    return values;
}

// Lines as the view holds them, without their time.
QList<QByteArray> timeless(const QList<QByteArray> &lines)
{
    QList<QByteArray> result;
    for (const QByteArray &line : lines) {
        QList<QByteArray> fields = line.split('\t');
        // A line without a tab has no time field and passes unchanged.
        if (fields.size() > 1)
            fields[1] = "t";
        result << fields.join('\t');
    }
    return result;
}

// A widget in a window of known size; the repaint comes at once.
struct View
{
    // Parent of both widgets below, so they are deleted with it and the active logger ends with
    // the View.
    QWidget window;
    QScrollBar *scroll;
    TaroLogWidget *log;

    explicit View(int height = 200)
    {
        scroll = new QScrollBar(Qt::Vertical, &window);
        log = new TaroLogWidget(scroll, &window);
        log->setRepaintInterval(0);
        log->resize(600, height);
        // A hidden widget gets its resize when shown; the tests need the geometry now.
        QResizeEvent resize(log->size(), QSize());
        // sendEvent runs the handler before the constructor returns, so pageLines() and scrolling
        // have a height to work with from the first call on.
        QApplication::sendEvent(log, &resize);
    }
    // Brings the view up to date as its coalesced repaint would.
    void settle()
    {
        QCoreApplication::sendPostedEvents(log, TaroEvent::eventType());
        log->scrollTo(-1);
    }
};

// Logs `count` numbered lines from a thread of its own under the tag "w" plus its id. The numbers
// let the test tell per writer whether a line was lost or came out of order.
class Writer : public QThread
{
public:
    Writer(TaroLogWidget *log, int id, int count)
        : m_log(log)
        , m_id(id)
        , m_count(count)
    {
    }

protected:
    void run() override
    {
        for (int i = 0; i < m_count; ++i)
            m_log->log("w" + QByteArray::number(m_id), TaroLogInfo, QByteArray::number(i));
    }

private:
    // Not owned. The widget has to outlive the thread, so the test waits for each writer before
    // its View goes.
    TaroLogWidget *m_log;
    int m_id;
    int m_count;
};

} // namespace

// QtTest runs the slots in the order declared here; a slot ending in _data supplies the rows for
// the test of the same name.
class TestLogWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void becomesActiveLoggerWhileItLives();
    void cutsAtLimit_data();
    void cutsAtLimit();
    void keepsLastOfLargeBatch();
    void foldsRepeatsAcrossSources();
    void turnsTabsIntoBlanks();
    void minimumLevelFiltersOwnLinesOnly();
    void filtersQtMessages();
    void capsFontSize_data();
    void capsFontSize();
    void wheelStopsAtFirstLine();
    void shortLineTakesNoRowNorTip();
    void scrolledViewKeepsItsLinesAtCut();
    void followingViewKeepsFollowing();
    void separatorOnlyAfterLines();
    void savesWithByteOrderMark();
    void reportsUnwritablePath();
    void coalescesRepaintsWhileShown();
    void keepsEveryLineOfConcurrentWriters();
};

void TestLogWidget::initTestCase()
{
    // This slot runs before the tests, so a logger found here would not come from a View.
    QVERIFY(!activeLogger());
}

void TestLogWidget::becomesActiveLoggerWhileItLives()
{
    {
        // The inner block ends the view's life, so the check behind it sees the state after
        // destruction.
        View view;
        QCOMPARE(activeLogger(), static_cast<TaroLogger *>(view.log));
        taroLog("app", TaroLogInfo, QStringLiteral("hello"));
        QCOMPARE(field(view.log->lines(), 3), QList<QByteArray> { "hello" });
        QCOMPARE(field(view.log->lines(), 0), QList<QByteArray> { "I" });
    }
    QVERIFY(!activeLogger());
}

void TestLogWidget::cutsAtLimit_data()
{
    // Both ways in have to cut alike: the 3051st line comes from log() in one row and from
    // appendRecords() in the other.
    QTest::addColumn<bool>("appended");
    QTest::newRow("own line") << false;
    QTest::newRow("daemon record") << true;
}

void TestLogWidget::cutsAtLimit()
{
    QFETCH(bool, appended);
    View view;
    // 3050 lines are still held in full. One more makes 3051 and cuts down to 3000, so the oldest
    // 51, numbers 0 to 50, go and 51 comes first. Cutting below the limit spares a cut at each
    // further line.
    view.log->appendRecords(numbered("d", 0, 3050));
    QCOMPARE(view.log->lines().size(), 3050);
    if (appended)
        view.log->appendRecords({ record('I', "d", "3050") });
    else
        view.log->log("d", TaroLogInfo, "3050");
    const QList<QByteArray> lines = view.log->lines();
    QCOMPARE(lines.size(), 3000);
    QCOMPARE(field(lines, 3).first(), QByteArray("51"));
    QCOMPARE(field(lines, 3).last(), QByteArray("3050"));
}

void TestLogWidget::keepsLastOfLargeBatch()
{
    View view;
    view.log->appendRecords(numbered("old", 0, 10));
    // 10 + 3100 lines make 3110, of which the last 3000 stay: all of "old" goes, and so do 0 to 99
    // of "new".
    view.log->appendRecords(numbered("new", 0, 3100));
    const QList<QByteArray> lines = view.log->lines();
    QCOMPARE(lines.size(), 3000);
    QCOMPARE(lines.first(), record('I', "new", "100"));
    QCOMPARE(lines.last(), record('I', "new", "3099"));
}

void TestLogWidget::foldsRepeatsAcrossSources()
{
    View view;
    // A repeat needs the same level, tag and message as the last line, whichever call brought
    // either of them. One record and two log() calls give a single line with the count 3 as its
    // fifth field.
    view.log->appendRecords({ record('W', "app", "again") });
    view.log->log("app", TaroLogWarning, "again");
    view.log->log("app", TaroLogWarning, "again");
    QCOMPARE(timeless(view.log->lines()), QList<QByteArray> { "W\tt\tapp\tagain\t3" });
    // The same text under another tag, and then at another level, starts a new line each time.
    view.log->log("ui", TaroLogWarning, "again");
    view.log->log("ui", TaroLogError, "again");
    QCOMPARE(timeless(view.log->lines()),
        (QList<QByteArray> { "W\tt\tapp\tagain\t3", "W\tt\tui\tagain", "E\tt\tui\tagain" }));
    // The folded line takes the time of the last call.
    view.log->appendRecords({ record('I', "app", "x") });
    view.log->log("app", TaroLogInfo, "x");
    QVERIFY(view.log->lines().last() != record('I', "app", "x") + "\t2");
    QVERIFY(view.log->lines().last().endsWith("\tapp\tx\t2"));
}

void TestLogWidget::turnsTabsIntoBlanks()
{
    View view;
    // Tabs part the fields, so one inside a message would shift what follows it. Each becomes one
    // blank, and two in a row become two.
    view.log->log("app", TaroLogInfo, "a\tb\t\tc");
    QCOMPARE(field(view.log->lines(), 3), QList<QByteArray> { "a b  c" });
    // Repeats are compared after the tabs are replaced, so this text equals the stored one and
    // only raises the count to 2.
    view.log->log("app", TaroLogInfo, "a b  c");
    QCOMPARE(field(view.log->lines(), 4), QList<QByteArray> { "2" });
}

void TestLogWidget::minimumLevelFiltersOwnLinesOnly()
{
    View view;
    view.log->setMinLevel(TaroLogWarning);
    view.log->log("app", TaroLogVerbose, "v");
    view.log->log("app", TaroLogInfo, "i");
    view.log->log("app", TaroLogWarning, "w");
    // Records come in whatever their level, even the two below the minimum; the limit holds for
    // log() alone.
    view.log->appendRecords({ record('D', "net", "d"), record('V', "net", "v") });
    QCOMPARE(field(view.log->lines(), 3), (QList<QByteArray> { "w", "d", "v" }));
}

void TestLogWidget::filtersQtMessages()
{
    View view(400);
    view.window.resize(600, 400);
    view.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view.window));
    // The widget drops these two Qt texts. Other Qt messages arrive under the tag "ui", a warning
    // as W and a critical one as E.
    qWarning("QSystemTrayIcon::setVisible: No Icon set");
    qWarning("Cannot create accessible child interface");
    QVERIFY(view.log->lines().isEmpty());
    qWarning("plain warning");
    qCritical("something broke");
    QCOMPARE(timeless(view.log->lines()),
        (QList<QByteArray> { "W\tt\tui\tplain warning", "E\tt\tui\tsomething broke" }));

    // The critical line is painted red, the warning magenta.
    view.settle();
    const QImage image = view.log->grab().toImage();
    // True if at least one pixel of the row has exactly this colour. Smoothed edges of letters
    // have mixed colours, so one full match has to do.
    auto hasColour = [&image](int row, QColor colour, int lineHeight) {
        for (int y = row * lineHeight; y < (row + 1) * lineHeight; ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) == colour)
                    return true;
            }
        }
        return false;
    };
    // On a scaled screen the grabbed image has more pixels than the widget has units, so the line
    // height is scaled by the same ratio.
    const int height = view.log->lineHeight() * image.height() / view.log->height();
    QVERIFY(hasColour(0, Qt::magenta, height));
    QVERIFY(!hasColour(0, Qt::red, height));
    QVERIFY(hasColour(1, Qt::red, height));
}

void TestLogWidget::capsFontSize_data()
{
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("expected");
    QTest::newRow("12 becomes 10") << 12 << 10;
    QTest::newRow("10 stays") << 10 << 10;
    QTest::newRow("8 stays") << 8 << 8;
}

void TestLogWidget::capsFontSize()
{
    QFETCH(int, points);
    QFETCH(int, expected);
    const QFont saved = QApplication::font();
    QFont font = saved;
    font.setPointSize(points);
    // Set before the View is built, since the widget takes its size from the application font as
    // it is made.
    QApplication::setFont(font);
    View view;
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // the font to the tests that follow.
    QApplication::setFont(saved);
    QCOMPARE(view.log->font().pointSize(), expected);
}

void TestLogWidget::wheelStopsAtFirstLine()
{
    View view(100);
    view.log->appendRecords(numbered("d", 0, 100));
    view.log->scrollTo(1);
    QCOMPARE(view.log->firstLine(), 1);
    const QPointF at(10, 10);
    QWheelEvent up(at, view.log->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.log, &up);
    QVERIFY(up.isAccepted());
    QCOMPARE(view.log->firstLine(), 0);
    QCOMPARE(view.scroll->value(), 0);
    QWheelEvent down(at, view.log->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.log, &down);
    QCOMPARE(view.log->firstLine(), 3);
    QCOMPARE(view.log->visibleLines().first(), record('I', "d", "3"));
}

void TestLogWidget::shortLineTakesNoRowNorTip()
{
    View view(200);
    view.window.resize(600, 200);
    view.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view.window));
    // An empty record and one with only level and time lack a message. They count as lines, so
    // visibleLines() has 3, but they are not painted, and "broken" moves up to the first row.
    view.log->appendRecords({ QByteArray(), "I\t09:08:07", record('E', "net", "broken") });
    view.settle();
    QCOMPARE(view.log->visibleLines().size(), 3);

    // The red line is painted in the first row.
    const QImage image = view.log->grab().toImage();
    const int rowHeight = view.log->lineHeight() * image.height() / view.log->height();
    bool red = false;
    for (int y = 0; y < rowHeight && !red; ++y) {
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y) == QColor(Qt::red);
    }
    QVERIFY(red);

    // The tip text is global to the process, so one left from before would spoil the checks below.
    QToolTip::hideText();
    QHelpEvent shortTip(QEvent::ToolTip, QPoint(5, 1), view.log->mapToGlobal(QPoint(5, 1)));
    QVERIFY(!QApplication::sendEvent(view.log, &shortTip) || QToolTip::text().isEmpty());
    QVERIFY(QToolTip::text().isEmpty());
    // Tips go by the index of the line, not by the painted row: "broken" is the third line and
    // answers at 2 line heights plus 1, though it is painted at the top.
    const QPoint third(5, 2 * view.log->lineHeight() + 1);
    QHelpEvent tip(QEvent::ToolTip, third, view.log->mapToGlobal(third));
    QVERIFY(QApplication::sendEvent(view.log, &tip));
    QCOMPARE(QToolTip::text(), QStringLiteral("12:00:00 net\nbroken"));
    QToolTip::hideText();
}

void TestLogWidget::scrolledViewKeepsItsLinesAtCut()
{
    View view(100);
    view.log->appendRecords(numbered("d", 0, 3000));
    view.settle();
    view.log->scrollTo(2500);
    const QByteArray top = view.log->visibleLines().first();
    // 3060 lines are cut to 3000, so 60 go from the front. The first line has to move from 2500 to
    // 2440 to show the same text.
    view.log->appendRecords(numbered("e", 0, 60));
    view.settle();
    QCOMPARE(view.log->firstLine(), 2500 - 60);
    QCOMPARE(view.log->visibleLines().first(), top);

    // Near the top the first line stops at 0.
    view.log->scrollTo(10);
    view.log->appendRecords(numbered("f", 0, 60));
    view.settle();
    QCOMPARE(view.log->firstLine(), 0);
}

void TestLogWidget::followingViewKeepsFollowing()
{
    View view(100);
    // Still below the limit; the 20 lines added later make 3060 and force a cut while the view is
    // at its end.
    view.log->appendRecords(numbered("d", 0, 3040));
    view.settle();
    QVERIFY(view.log->pageLines() > 0);
    QCOMPARE(view.log->visibleLines().last(), record('I', "d", "3039"));
    view.log->appendRecords(numbered("d", 3040, 20));
    view.settle();
    QCOMPARE(view.log->visibleLines().last(), record('I', "d", "3059"));
    QCOMPARE(view.scroll->value(), view.scroll->maximum());
}

void TestLogWidget::separatorOnlyAfterLines()
{
    View view;
    view.log->addSeparator();
    QVERIFY(view.log->lines().isEmpty());
    view.log->log("app", TaroLogInfo, "x");
    view.log->addSeparator();
    QCOMPARE(timeless(view.log->lines()).last(), "I\tt\t---\t" + QByteArray(40, '-'));
    view.log->setMinLevel(TaroLogWarning);
    // With the minimum at warning a further separator adds nothing: the two lines are "x" and the
    // first separator.
    view.log->addSeparator();
    QCOMPARE(view.log->lines().size(), 2);
}

void TestLogWidget::savesWithByteOrderMark()
{
    QTemporaryDir dir;
    View view;
    // The second record brings a repeat count as its fifth field, which has to reach the file too.
    view.log->appendRecords({ record('I', "net", "one"), record('W', "net", "two\t3") });
    view.log->log("app", TaroLogError, "three");
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    view.log->saveLogFile(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    // The mark takes 3 bytes. Each line ends with a newline, so three lines split into four parts
    // with the last one empty.
    const QList<QByteArray> lines = bytes.mid(3).split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.last().isEmpty());
    QCOMPARE(lines.mid(0, 3), view.log->lines());
}

void TestLogWidget::reportsUnwritablePath()
{
    QTemporaryDir dir;
    View view;
    // The folder "missing" does not exist and saving does not create it, so opening the file fails
    // and the failure becomes a log line.
    const QString path = dir.filePath(QStringLiteral("missing/log.txt"));
    view.log->saveLogFile(path);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(timeless(view.log->lines()),
        QList<QByteArray> { "E\tt\tui\tcan't save log file : " + path.toUtf8() });
}

void TestLogWidget::coalescesRepaintsWhileShown()
{
    View view(100);
    // A minute is longer than the test runs, so a repaint put off by the interval stays pending
    // until the checks are done.
    view.log->setRepaintInterval(60000);
    view.log->log("app", TaroLogInfo, "hidden");
    QCoreApplication::sendPostedEvents(view.log, TaroEvent::eventType());
    QVERIFY(!view.log->repaintPending());
    view.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view.window));
    // Shown: it caught up.
    QCOMPARE(field(view.log->visibleLines(), 3), QList<QByteArray> { "hidden" });
    for (int i = 0; i < 50; ++i)
        view.log->log("app", TaroLogInfo, QByteArray::number(i));
    QCoreApplication::sendPostedEvents(view.log, TaroEvent::eventType());
    QVERIFY(view.log->repaintPending());
    // visibleLines() is what the last repaint took over, so it still has the one line although 51
    // are held.
    QCOMPARE(view.log->visibleLines().size(), 1);
    view.log->setRepaintInterval(10);
    view.log->scrollTo(-1);
}

void TestLogWidget::keepsEveryLineOfConcurrentWriters()
{
    View view(300);
    view.log->setRepaintInterval(1);
    view.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view.window));
    // 8 x 400 gives 3200 lines from the writers alone, more than the 3050 held in full, so cuts
    // happen while threads are logging.
    const int threads = 8;
    const int each = 400;
    QList<Writer *> writers;
    for (int i = 0; i < threads; ++i)
        writers << new Writer(view.log, i, each);
    for (Writer *writer : writers)
        writer->start();
    int appended = 0;
    bool running = true;
    // Keeps the GUI thread appending, handling events and painting until no writer runs. It starts
    // as true, so at least one batch of five is appended.
    while (running) {
        view.log->appendRecords(numbered("page", appended, 5));
        appended += 5;
        QCoreApplication::processEvents();
        view.log->repaint();
        running = false;
        for (Writer *writer : writers)
            running = running || !writer->isFinished();
    }
    for (Writer *writer : writers) {
        writer->wait();
        delete writer;
    }
    view.settle();
    const QList<QByteArray> lines = view.log->lines();
    const int total = threads * each + appended;
    if (total <= TaroLogWidget::kMaxLines)
        QCOMPARE(lines.size(), total);
    else
        QVERIFY(
            lines.size() >= TaroLogWidget::kKeptLines && lines.size() <= TaroLogWidget::kMaxLines);
    // Each source's kept lines are the end of what it wrote, in order, none lost between.
    QMap<QByteArray, QList<int>> bySource;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        // Four fields mean no repeat count: nothing was folded, and each line stands for one call.
        QCOMPARE(fields.size(), 4);
        bySource[fields.at(2)] << fields.at(3).toInt();
    }
    // Lines of different sources may mix in any order, so each source is checked alone. Its last
    // number has to be there, and its kept numbers have to rise by one; only its beginning may be
    // cut.
    for (auto it = bySource.cbegin(); it != bySource.cend(); ++it) {
        const QList<int> &numbers = it.value();
        const int last = it.key() == "page" ? appended - 1 : each - 1;
        QCOMPARE(numbers.last(), last);
        for (int i = 1; i < numbers.size(); ++i)
            QCOMPARE(numbers.at(i), numbers.at(i - 1) + 1);
    }
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included here too.
TARO_TEST_MAIN_IMPL(QApplication, TestLogWidget)
#include "tst_logwidget.moc"

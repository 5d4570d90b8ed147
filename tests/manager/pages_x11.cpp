// On a real X server: the Folders and Accounts pages over a real daemon, read back from X
// screenshots (text by OCR, type icons by their colours).

#include "manager/tarofolderspage.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <functional>

namespace {

// How long the page's rows may take to come from the daemon: an ASan build on a loaded machine
// is slow.
const int kLoadedWait = 60000;
// How long the screen may take to show the page as expected. A loaded machine may paint it, and
// the X server show the paint, after a first look; each look runs several slow tools there, so
// the wait is counted by the clock, not in steps like QTRY's.
const int kShowsMsec = 120000;

// Runs a tool; its standard output, or a null text when it failed.
QString tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // tesseract's worker threads only slow it down on a busy machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QString();
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    return out.isNull() ? QStringLiteral("") : out;
}

// Whether the words come in this order in the text.
bool inOrder(const QString &text, const QStringList &words)
{
    int from = 0;
    for (const QString &word : words) {
        // OCR may change the case of a first letter.
        const int at = text.indexOf(word, from, Qt::CaseInsensitive);
        if (at < 0)
            return false;
        from = at + word.size();
    }
    return true;
}

// Whether the OCR read exactly these words, one per part.
bool sameWords(const QStringList &read, const QStringList &words)
{
    if (read.size() != words.size())
        return false;
    for (int i = 0; i < words.size(); ++i) {
        // OCR may change the case of a first letter.
        if (read.at(i).compare(words.at(i), Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

// Whether a pixel near the colour lies in the rectangle.
bool hasColour(const QImage &image, const QRect &rect, QColor colour)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) < 12 && qAbs(pixel.green() - colour.green()) < 12
                && qAbs(pixel.blue() - colour.blue()) < 12)
                return true;
        }
    }
    return false;
}

} // namespace

// One look at a page on the screen: the capture, the OCR text of all of it, and the words of its
// header sections and of its buttons, each read on its own.
struct Look
{
    QImage image;
    QString text;
    QStringList header;
    QStringList buttons;
};

class TestPagesX11 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void showsFolders();
    void showsAccounts();

private:
    // The window as X shows it: a plain capture and an OCR text of a 3x enlargement.
    QImage capture(QWidget *window, const QString &name, QString *text);
    // The OCR text of one part of a capture (a header section, a button) on its own, enlarged 3x
    // and evened to grey: so a header's or a disabled button's word reads as well as the cells.
    QString readText(const QString &name, QWidget *window, QWidget *widget, const QRect &rect);
    QStringList headerTexts(const QString &name, QWidget *window, QTableWidget *table);
    // Looks at the page again until `amiss` finds nothing wrong in what the screen shows, or
    // kShowsMsec passed: what was wrong at the last look then, with what it read; an empty text
    // once the page shows as expected.
    QString lookUntilShown(QWidget *page, const QString &name, QTableWidget *table,
        const QStringList &buttons, const std::function<QStringList(const Look &)> &amiss);
    QString buttonText(const QString &name, QWidget *window, const QString &button)
    {
        auto *widget = window->findChild<QWidget *>(button);
        return widget ? readText(name, window, widget, widget->rect()) : QString();
    }

    OwnDaemon m_daemon { "pages-x11" };
    QTemporaryDir m_dir;
};

QImage TestPagesX11::capture(QWidget *window, const QString &name, QString *text)
{
    const QString id = QString::number(window->winId());
    const QString shot = m_dir.filePath(name + QStringLiteral(".png"));
    const QString large = m_dir.filePath(name + QStringLiteral("-3x.png"));
    // One capture for the text, the parts and the colours: two could show two stages of a paint.
    if (tool(QStringLiteral("import"), { "-window", id, shot }).isNull()
        || tool(QStringLiteral("convert"), { shot, "-resize", "300%", large }).isNull())
        return QImage();
    // Sparse text: a form's labels and cells are no running text.
    *text = tool(QStringLiteral("tesseract"), { large, "stdout", "--psm", "11" });
    return QImage(shot);
}

QString TestPagesX11::readText(
    const QString &name, QWidget *window, QWidget *widget, const QRect &rect)
{
    // Inside the frames and lines around the words, which would make a table of it.
    const QRect inner = QRect(widget->mapTo(window, rect.topLeft()), rect.size())
                            .adjusted(2, 2, -2, -2)
                            .intersected(window->rect());
    const QString geometry = QStringLiteral("%1x%2+%3+%4")
                                 .arg(inner.width())
                                 .arg(inner.height())
                                 .arg(inner.left())
                                 .arg(inner.top());
    const QString part = m_dir.filePath(name + QStringLiteral("-part.png"));
    if (tool(QStringLiteral("convert"),
            { m_dir.filePath(name + QStringLiteral(".png")), "-crop", geometry, "+repage",
                "-resize", "300%", "-colorspace", "Gray", "-normalize", "-bordercolor", "white",
                "-border", "10", part })
            .isNull())
        return QString();
    // One line of text.
    return tool(QStringLiteral("tesseract"), { part, "stdout", "--psm", "7" }).trimmed();
}

QStringList TestPagesX11::headerTexts(const QString &name, QWidget *window, QTableWidget *table)
{
    QHeaderView *header = table->horizontalHeader();
    QStringList texts;
    for (int section = 0; section < header->count(); ++section)
        texts << readText(name, window, header->viewport(),
            QRect(header->sectionViewportPosition(section), 0, header->sectionSize(section),
                header->viewport()->height()));
    return texts;
}

QString TestPagesX11::lookUntilShown(QWidget *page, const QString &name, QTableWidget *table,
    const QStringList &buttons, const std::function<QStringList(const Look &)> &amiss)
{
    QElapsedTimer clock;
    clock.start();
    QString last;
    int looks = 0;
    do {
        // The paints due by now are done, and the X server has carried them out (a round trip)
        // before the capture: a loaded server may otherwise interleave the capture with them.
        QTest::qWait(100);
        QGuiApplication::sync();
        ++looks;
        Look look;
        look.image = capture(page, name, &look.text);
        if (look.image.isNull()) {
            last = QStringLiteral("no capture of the window");
            continue;
        }
        look.header = headerTexts(name, page, table);
        for (const QString &button : buttons)
            look.buttons << buttonText(name, page, button);
        const QStringList wrong = amiss(look);
        if (wrong.isEmpty())
            return QString();
        last = wrong.join(QStringLiteral("; ")) + QStringLiteral(" (header read: ")
            + look.header.join(QLatin1Char('|')) + QStringLiteral(", buttons read: ")
            + look.buttons.join(QLatin1Char('|')) + QStringLiteral(", text read: ") + look.text
            + QLatin1Char(')');
    } while (clock.elapsed() < kShowsMsec);
    return QStringLiteral("after %1 looks in %2 ms: ").arg(looks).arg(clock.elapsed()) + last;
}

void TestPagesX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(m_dir.isValid());
    QVERIFY(m_daemon.start());
    TaroFileRegistryInterface files(QString(), QStringLiteral("/files"), m_daemon.connection());
    TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), m_daemon.connection());
    const QList<QPair<QString, QString>> folders { { "Gamma Photos", "image" },
        { "Alpha Films", "video" }, { "Beta Songs", "audio" } };
    for (const auto &folder : folders) {
        const QString path = m_dir.filePath(folder.first.section(QLatin1Char(' '), 0, 0).toLower());
        QVERIFY(QDir().mkpath(path));
        QVERIFY(
            files.createBinding(folder.first, folder.second, path, true, QStringList()).value());
    }
    for (const char *name : { "oscar", "carol", "maria" })
        QVERIFY(users
                    .createUserAccess(QLatin1String(name), QStringLiteral("pw"),
                        QStringLiteral("note ") + QLatin1String(name), QStringList())
                    .value());
}

void TestPagesX11::cleanupTestCase()
{
    m_daemon.stop();
}

void TestPagesX11::showsFolders()
{
    TaroFoldersPage page;
    page.setWindowTitle(QStringLiteral("Folders"));
    page.resize(560, 320);
    page.init(m_daemon.connection());
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table"));
    QVERIFY(table);
    // Every folder read from the daemon into its row before the screen is looked at.
    QTRY_VERIFY_WITH_TIMEOUT(
        page.isEnabled() && !page.waitsForDaemon() && table->rowCount() == 3, kLoadedWait);

    // Each row's name cell shows its type's icon: video red, audio blue, image green.
    const QList<QColor> colours { QColor("#c0392b"), QColor("#2980b9"), QColor("#27ae60") };
    const auto amiss = [&](const Look &look) {
        QStringList wrong;
        const QString &text = look.text;
        if (!inOrder(text, { "Name", "Path" }))
            wrong << QStringLiteral("no \"Name\", \"Path\" in order");
        // The icon beside a name may hide its first letter from the OCR: the second words.
        if (!inOrder(text, { "Films", "Songs", "Photos" }))
            wrong << QStringLiteral("no \"Films\", \"Songs\", \"Photos\" in order");
        if (!inOrder(text, { "alpha", "beta", "gamma" }))
            wrong << QStringLiteral("no \"alpha\", \"beta\", \"gamma\" in order");
        if (!text.contains(QLatin1String("Add")))
            wrong << QStringLiteral("no \"Add\"");
        if (!sameWords(look.header, { "Name", "Path" }))
            wrong << QStringLiteral("header not \"Name\", \"Path\"");
        if (!sameWords(look.buttons, { "Remove", "Add" }))
            wrong << QStringLiteral("buttons not \"Remove\", \"Add\"");
        for (int row = 0; row < 3; ++row) {
            QRect cell = table->visualItemRect(table->item(row, 0));
            cell.moveTopLeft(table->viewport()->mapTo(&page, cell.topLeft()));
            const QRect icon(cell.left(), cell.top(), 30, cell.height());
            for (int other = 0; other < 3; ++other) {
                if (hasColour(look.image, icon, colours.at(other)) != (other == row))
                    wrong << QStringLiteral("row %1 %2 the colour %3")
                                 .arg(row)
                                 .arg(other == row ? "lacks" : "has")
                                 .arg(colours.at(other).name());
            }
        }
        return wrong;
    };
    const QString failure
        = lookUntilShown(&page, QStringLiteral("folders"), table, { "btn_del", "btn_add" }, amiss);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestPagesX11::showsAccounts()
{
    TaroUsersPage page;
    page.setWindowTitle(QStringLiteral("Accounts"));
    page.resize(560, 320);
    page.init(m_daemon.connection());
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table_users"));
    QVERIFY(table);
    QTRY_VERIFY_WITH_TIMEOUT(
        page.isEnabled() && !page.waitsForDaemon() && table->rowCount() == 3, kLoadedWait);

    const auto amiss = [&](const Look &look) {
        QStringList wrong;
        const QString &text = look.text;
        if (!inOrder(text, { "carol", "maria", "oscar" }))
            wrong << QStringLiteral("no \"carol\", \"maria\", \"oscar\" in order");
        if (!inOrder(text, { "note carol", "note maria", "note oscar" }))
            wrong << QStringLiteral("no \"note carol\", \"note maria\", \"note oscar\" in order");
        if (!text.contains(QLatin1String("Remove")))
            wrong << QStringLiteral("no \"Remove\"");
        if (!sameWords(look.header, { "Name", "Comment" }))
            wrong << QStringLiteral("header not \"Name\", \"Comment\"");
        if (!sameWords(look.buttons, { "Remove", "Add" }))
            wrong << QStringLiteral("buttons not \"Remove\", \"Add\"");
        // The user icon (purple) beside every name, none beside the comments.
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 2; ++column) {
                QRect cell = table->visualItemRect(table->item(row, column));
                cell.moveTopLeft(table->viewport()->mapTo(&page, cell.topLeft()));
                const QRect icon(cell.left(), cell.top(), 30, cell.height());
                if (hasColour(look.image, icon, QColor("#8e44ad")) != (column == 0))
                    wrong << QStringLiteral("cell %1,%2 %3 the user icon")
                                 .arg(row)
                                 .arg(column)
                                 .arg(column == 0 ? "lacks" : "has");
            }
        }
        return wrong;
    };
    const QString failure = lookUntilShown(
        &page, QStringLiteral("accounts"), table, { "btn_del_user", "btn_add_user" }, amiss);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

TARO_TEST_MAIN_IMPL(QApplication, TestPagesX11)
#include "pages_x11.moc"

// On a real X server: the Folders and Accounts pages over a real daemon, read back from X
// screenshots (text by OCR, type icons by their colours).

#include "manager/tarofolderspage.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

namespace {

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
    QString buttonText(const QString &name, QWidget *window, const char *button)
    {
        auto *widget = window->findChild<QWidget *>(QLatin1String(button));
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
    if (tool(QStringLiteral("import"), { "-window", id, shot }).isNull()
        || tool(QStringLiteral("import"), { "-window", id, "-resize", "300%", large }).isNull())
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
    QTRY_VERIFY(page.isEnabled());
    QTest::qWait(300);
    QString text;
    const QImage image = capture(&page, QStringLiteral("folders"), &text);
    QVERIFY(!image.isNull());
    QVERIFY2(inOrder(text, { "Name", "Path" }), qPrintable(text));
    // The icon beside a name may hide its first letter from the OCR: the second words.
    QVERIFY2(inOrder(text, { "Films", "Songs", "Photos" }), qPrintable(text));
    QVERIFY2(inOrder(text, { "alpha", "beta", "gamma" }), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("Add")), qPrintable(text));
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table"));
    QVERIFY(table);
    const QStringList header = headerTexts(QStringLiteral("folders"), &page, table);
    QVERIFY2(sameWords(header, { "Name", "Path" }), qPrintable(header.join(QLatin1Char('|'))));
    const QStringList buttons { buttonText(QStringLiteral("folders"), &page, "btn_del"),
        buttonText(QStringLiteral("folders"), &page, "btn_add") };
    QVERIFY2(sameWords(buttons, { "Remove", "Add" }), qPrintable(buttons.join(QLatin1Char('|'))));

    // Each row's name cell shows its type's icon: video red, audio blue, image green.
    const QList<QColor> colours { QColor("#c0392b"), QColor("#2980b9"), QColor("#27ae60") };
    for (int row = 0; row < 3; ++row) {
        QRect cell = table->visualItemRect(table->item(row, 0));
        cell.moveTopLeft(table->viewport()->mapTo(&page, cell.topLeft()));
        const QRect icon(cell.left(), cell.top(), 30, cell.height());
        for (int other = 0; other < 3; ++other)
            QCOMPARE(hasColour(image, icon, colours.at(other)), other == row);
    }
}

void TestPagesX11::showsAccounts()
{
    TaroUsersPage page;
    page.setWindowTitle(QStringLiteral("Accounts"));
    page.resize(560, 320);
    page.init(m_daemon.connection());
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTRY_VERIFY(page.isEnabled());
    QTest::qWait(300);
    QString text;
    const QImage image = capture(&page, QStringLiteral("accounts"), &text);
    QVERIFY(!image.isNull());
    QVERIFY2(inOrder(text, { "carol", "maria", "oscar" }), qPrintable(text));
    QVERIFY2(inOrder(text, { "note carol", "note maria", "note oscar" }), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("Remove")), qPrintable(text));
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table_users"));
    QVERIFY(table);
    const QStringList header = headerTexts(QStringLiteral("accounts"), &page, table);
    QVERIFY2(sameWords(header, { "Name", "Comment" }), qPrintable(header.join(QLatin1Char('|'))));
    const QStringList buttons { buttonText(QStringLiteral("accounts"), &page, "btn_del_user"),
        buttonText(QStringLiteral("accounts"), &page, "btn_add_user") };
    QVERIFY2(sameWords(buttons, { "Remove", "Add" }), qPrintable(buttons.join(QLatin1Char('|'))));

    // The user icon (purple) beside every name, none beside the comments.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 2; ++column) {
            QRect cell = table->visualItemRect(table->item(row, column));
            cell.moveTopLeft(table->viewport()->mapTo(&page, cell.topLeft()));
            const QRect icon(cell.left(), cell.top(), 30, cell.height());
            QCOMPARE(hasColour(image, icon, QColor("#8e44ad")), column == 0);
        }
    }
}

TARO_TEST_MAIN_IMPL(QApplication, TestPagesX11)
#include "pages_x11.moc"

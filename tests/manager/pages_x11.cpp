// On a real X server: the Folders and Accounts pages over a real daemon, read back from X
// screenshots (text by OCR, type icons by their colours).

#include "manager/tarofolderspage.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDir>
#include <QImage>
#include <QTableWidget>
#include <QTemporaryDir>

namespace {

// Runs a tool; its standard output, or a null text when it failed.
QString tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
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

    // Each row's name cell shows its type's icon: video red, audio blue, image green.
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table"));
    QVERIFY(table);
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

    // The user icon (purple) beside every name, none beside the comments.
    auto *table = page.findChild<QTableWidget *>(QStringLiteral("table_users"));
    QVERIFY(table);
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

#include "core/taroconfig.h"
#include "support/tarotestenv.h"

#include <QtTest>

class TestConfig : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsShippedOptions_data();
    void readsShippedOptions();
    void packsVersions_data();
    void packsVersions();
    void ownVersion();
};

void TestConfig::readsShippedOptions_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("company") << QByteArray("pref.company") << QStringLiteral("Olva");
    QTest::newRow("product") << QByteArray("pref.product") << QStringLiteral("Plume Server");
    QTest::newRow("rtp start") << QByteArray("rtp.port.start") << QStringLiteral("6970");
    QTest::newRow("rtp range") << QByteArray("rtp.port.range") << QStringLiteral("28");
    QTest::newRow("absent") << QByteArray("no.such.key") << QString();
    QTest::newRow("empty key") << QByteArray("") << QString();
}

void TestConfig::readsShippedOptions()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, value);
    QCOMPARE(TaroConfig::option(key.constData()), value);
}

void TestConfig::packsVersions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parts");
    QTest::addColumn<QString>("withBeta");
    QTest::addColumn<QString>("withoutBeta");
    QTest::newRow("release") << "3.6.1.0" << "3.6.1.0" << "3.6.1" << "3.6.1";
    QTest::newRow("beta") << "3.6 beta 2" << "3.5.102.0" << "3.6 beta2" << "3.5.102";
    QTest::newRow("Beta") << "3.6 Beta2" << "3.5.102.0" << "3.6 beta2" << "3.5.102";
    QTest::newRow("three-part beta") << "3.6.1 beta 2" << "3.6.0.102" << "3.6.1 beta2" << "3.6.0.102";
    QTest::newRow("four parts ignore beta") << "3.6.1.5 beta 2" << "3.6.1.5" << "3.6.1.5" << "3.6.1.5";
    QTest::newRow("prefix") << "v3.6" << "3.6.0.0" << "3.6" << "3.6";
    QTest::newRow("fourth only") << "3.0.0.5" << "3.0.0.5" << "3.0.0.5" << "3.0.0.5";
    QTest::newRow("no digits") << "beta" << "0.0.0.0" << "0.0" << "0.0";
    QTest::newRow("first match") << "build 12.3 of 4.5" << "12.3.0.0" << "12.3" << "12.3";
    QTest::newRow("bare number as beta") << "3.6 2" << "3.5.102.0" << "3.6 beta2" << "3.5.102";
}

void TestConfig::packsVersions()
{
    QFETCH(QString, text);
    QFETCH(QString, parts);
    QFETCH(QString, withBeta);
    QFETCH(QString, withoutBeta);
    const QStringList p = parts.split(QLatin1Char('.'));
    const int packed = (p[0].toInt() << 24) | (p[1].toInt() << 16) | (p[2].toInt() << 8) | p[3].toInt();
    QCOMPARE(TaroConfig::parseVersion(text), packed);
    QCOMPARE(TaroConfig::versionText(packed, true), withBeta);
    QCOMPARE(TaroConfig::versionText(packed, false), withoutBeta);
    QCOMPARE(TaroConfig::normalizeVersion(text, true), withBeta);
}

void TestConfig::ownVersion()
{
    QCOMPARE(TaroConfig::appVersion(), (3 << 24) | (6 << 16) | (1 << 8));
    QCOMPARE(TaroConfig::appVersionText(true), QStringLiteral("3.6.1"));
    QCOMPARE(TaroConfig::appVersionText(false), QStringLiteral("3.6.1"));
}

TARO_TEST_MAIN(TestConfig)
#include "tst_config.moc"

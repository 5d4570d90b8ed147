/*
 * Looks up program options in a table parsed once from an XML resource, and converts version
 * numbers between text and one packed integer. The packed form places a beta just below its
 * release, so plain integer comparison orders the two correctly. Normalizing a text means parsing
 * it and formatting the result again, and the program's own version takes the same path.
 */
#include "core/taroconfig.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace {

const char kConfigResource[] = ":/config";
const char kAppVersion[] = "3.6.1.0";

using OptionTable = QHash<QByteArray, QString>;

const OptionTable &table()
{
    // Filled once, by the first caller. If the resource can't be opened, the table stays empty for
    // the life of the process and each lookup gives an empty text.
    static const OptionTable options = [] {
        QFile file(QString::fromLatin1(kConfigResource));
        return file.open(QIODevice::ReadOnly) ? TaroConfig::readTable(&file) : OptionTable();
    }();
    return options;
}

} // namespace

QHash<QByteArray, QString> TaroConfig::readTable(QIODevice *device)
{
    OptionTable table;
    if (!device)
        return table;
    QXmlStreamReader xml(device);
    QString key;
    QString value;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringRef name = xml.name();
            if (name == QLatin1String("option")) {
                // Cleared for each option, so one that lacks a key or value doesn't inherit it
                // from the option before.
                key.clear();
                value.clear();
            } else if (name == QLatin1String("key")) {
                // A child element inside the text raises a reader error, which ends the loop; the
                // option being read is then not inserted.
                key = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            } else if (name == QLatin1String("value")) {
                value = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Stored only at the closing tag, so key and value may come in either order.
            if (xml.name() == QLatin1String("option"))
                table.insert(key.toUtf8(), value.trimmed());
        }
    }
    return table;
}

QString TaroConfig::option(const char *key)
{
    return table().value(QByteArray(key ? key : ""));
}

int TaroConfig::parseVersion(const QString &text)
{
    // The pattern is not anchored: the first match anywhere in the text is used, and at least two
    // numbers joined by a dot are required.
    static const QRegularExpression pattern(
        QStringLiteral("(\\d+)\\.(\\d+)\\.?(\\d+)?\\.?(\\d+)? *(beta)? *(\\d+)?"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return 0;

    int parts[4];
    bool present[4];
    for (int i = 0; i < 4; ++i) {
        // Presence is kept apart from the value because a written 0 occupies its place, while a
        // missing part can take the beta number.
        present[i] = m.capturedStart(i + 1) >= 0;
        parts[i] = present[i] ? m.captured(i + 1).toInt() : 0;
    }
    int beta = m.capturedStart(6) >= 0 ? m.captured(6).toInt() : 0;
    for (int i = 2; i < 4 && beta != 0; ++i) {
        if (!present[i]) {
            parts[i] = beta + 100;
            parts[i - 1] -= 1;
            beta = 0;
        }
    }
    // No masking: out-of-range parts have no meaningful packed value anyway.
    return static_cast<int>(
        ((((static_cast<unsigned>(parts[0]) << 8) | static_cast<unsigned>(parts[1])) << 8
             | static_cast<unsigned>(parts[2]))
            << 8)
        | static_cast<unsigned>(parts[3]));
}

QString TaroConfig::versionText(int version, bool withBeta)
{
    const unsigned v = static_cast<unsigned>(version);
    unsigned parts[4] = { (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff };
    unsigned beta = 0;
    if (withBeta) {
        for (int i = 1; i < 4; ++i) {
            if (parts[i] > 100) {
                parts[i - 1] = (parts[i - 1] + 1) & 0xff;
                beta = parts[i] - 100;
                parts[i] = 0;
            }
        }
    }
    QString text = QString::number(parts[0]) + QLatin1Char('.') + QString::number(parts[1]);
    if (parts[2] != 0 || parts[3] != 0)
        text += QLatin1Char('.') + QString::number(parts[2]);
    if (parts[3] != 0)
        text += QLatin1Char('.') + QString::number(parts[3]);
    if (beta != 0)
        text += QLatin1String(" beta") + QString::number(beta);
    return text;
}

QString TaroConfig::normalizeVersion(const QString &text, bool withBeta)
{
    return versionText(parseVersion(text), withBeta);
}

int TaroConfig::appVersion()
{
    static const int version = parseVersion(QString::fromLatin1(kAppVersion));
    return version;
}

QString TaroConfig::appVersionText(bool withBeta)
{
    static const QString withText = normalizeVersion(QString::fromLatin1(kAppVersion), true);
    static const QString withoutText = normalizeVersion(QString::fromLatin1(kAppVersion), false);
    return withBeta ? withText : withoutText;
}

/*
 * Converts between media paths and URI paths by matching the end of the string. Decoding accepts
 * any final extension of letters, digits, "-" and "_", but no slash: a path made with
 * "ism/Manifest" decodes only after "/Manifest" is removed.
 */
#include "handlers/tarouripath.h"

#include <QRegularExpression>

QString encodeUriPath(const QString &mediaPath, const QString &targetExtension)
{
    static const QRegularExpression extension(QStringLiteral("\\.([\\-_A-Za-z0-9]+)\\z"));
    const QRegularExpressionMatch match = extension.match(mediaPath);
    if (!match.hasMatch())
        return mediaPath;
    QString result = mediaPath.left(match.capturedStart(0));
    result += QLatin1String(".(");
    for (const QChar c : match.capturedRef(1)) {
        result += QLatin1Char('_');
        result += c;
    }
    result += QLatin1String("_).");
    result += targetExtension;
    return result;
}

QString decodeUriPath(const QString &uriPath)
{
    if (!uriPath.contains(QLatin1String(".(")))
        return uriPath;
    static const QRegularExpression form(
        QStringLiteral("\\.\\(([\\-_A-Za-z0-9]+)\\)\\.([\\-_A-Za-z0-9]+)\\z"));
    const QRegularExpressionMatch match = form.match(uriPath);
    if (!match.hasMatch())
        return uriPath;
    const QString inner = match.captured(1);
    QString extension;
    // Without the outer underscores the text is taken whole, so ".(mkv).ts" also gives ".mkv".
    if (inner.size() > 2 && inner.startsWith(QLatin1Char('_'))
        && inner.endsWith(QLatin1Char('_'))) {
        // Odd positions hold the extension: in "_m_k_v_" 1, 3 and 5 give "mkv".
        for (int i = 1; i < inner.size(); i += 2)
            extension += inner.at(i);
    } else {
        extension = inner;
    }
    return uriPath.left(match.capturedStart(0)) + QLatin1Char('.') + extension;
}

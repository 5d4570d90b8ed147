#ifndef TAROSUBTITLETEXTDOCUMENT_H
#define TAROSUBTITLETEXTDOCUMENT_H

#include <QString>
#include <QTextDocument>

// The rich-text document subtitle text is laid out in. Subtitle markup comes from files and
// streams of anyone's making, and Qt's engine would load images and style sheets they name
// from local files: this document loads nothing, and takes only the markup the formats write.
class TaroSubtitleTextDocument : public QTextDocument
{
public:
    TaroSubtitleTextDocument();

    // Sets the content from subtitle HTML, passed through safeSubtitleHtml.
    void setSubtitleHtml(const QString &html);

    // The HTML with only b, i, u, s, font (color, face, size), br, sub, sup, tt and q tags, in
    // any letter case; every other tag, attribute, comment or declaration is dropped and the
    // text between them kept. A "<" that opens no tag becomes text.
    static QString safeSubtitleHtml(const QString &html);

protected:
    QVariant loadResource(int type, const QUrl &name) override;
};

#endif // TAROSUBTITLETEXTDOCUMENT_H

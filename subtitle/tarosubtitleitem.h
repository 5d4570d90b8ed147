#ifndef TAROSUBTITLEITEM_H
#define TAROSUBTITLEITEM_H

#include <QExplicitlySharedDataPointer>
#include <QImage>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

// Keys of an item's presentation properties: the formats write them, the track and the overlay
// read them. Lengths and points are in video pixels, colours 0xAARRGGBB.
namespace TaroSubtitleProperty {
inline const QString alignment = QStringLiteral("alignment"); // Qt::Alignment flags, uint
inline const QString position = QStringLiteral("position"); // QPoint; never stacked
inline const QString outlineColour = QStringLiteral("outlinecolour");
inline const QString backColour = QStringLiteral("backcolour");
inline const QString scaleX = QStringLiteral("scalex"); // percent
inline const QString scaleY = QStringLiteral("scaley"); // percent
inline const QString isolate = QStringLiteral("isolate"); // bool: gives way to newer pictures
inline const QString fontSize = QStringLiteral("fontsize");
inline const QString fontName = QStringLiteral("fontname");
inline const QString primaryColour = QStringLiteral("primarycolour");
inline const QString bold = QStringLiteral("bold");
inline const QString italic = QStringLiteral("italic");
inline const QString underline = QStringLiteral("underline");
inline const QString strikeOut = QStringLiteral("strikeout");
inline const QString spacing = QStringLiteral("spacing");
inline const QString marginL = QStringLiteral("marginl");
inline const QString marginR = QStringLiteral("marginr");
inline const QString marginV = QStringLiteral("marginv");
inline const QString name = QStringLiteral("name");
} // namespace TaroSubtitleProperty

// Keeps the pictures of image items in a compact form and makes one only when it is drawn: a
// film's bitmaps decoded all at once would take a hundred megabytes. Called from any thread.
class TaroSubtitleImageSource
{
public:
    virtual ~TaroSubtitleImageSource();
    // The picture of key, positioned by its offset; null when it can no longer be made.
    virtual QImage image(int key) const = 0;
};

// One timed subtitle entry: a shared handle of an immutable record, so lists of items copy
// cheaply and items may cross threads (the count is atomic, the record never changes).
class TaroSubtitleItem
{
public:
    // Bottom centre (Qt::AlignHCenter | Qt::AlignBottom), for items that name no alignment.
    static constexpr uint kDefaultAlignment = 0x44;
    // The vertical bits of an alignment (top, bottom, vertical centre).
    static constexpr uint kVerticalAlignmentMask = 0xE0;

    TaroSubtitleItem();
    TaroSubtitleItem(const TaroSubtitleItem &other);
    TaroSubtitleItem(TaroSubtitleItem &&other) noexcept;
    TaroSubtitleItem &operator=(const TaroSubtitleItem &other);
    TaroSubtitleItem &operator=(TaroSubtitleItem &&other) noexcept;
    ~TaroSubtitleItem();

    static TaroSubtitleItem fromText(double start, double duration, int index, const QString &text,
        const QVariantMap &properties);
    static TaroSubtitleItem fromImage(double start, double duration, int index, const QImage &image,
        const QVariantMap &properties);
    // An image item whose picture source makes, under key, each time it is asked for.
    static TaroSubtitleItem fromImageSource(double start, double duration, int index,
        const QSharedPointer<const TaroSubtitleImageSource> &source, int key,
        const QVariantMap &properties);
    // The item with the entries written over its properties: a new record unless the map is
    // empty (the record is then shared) or the item is null.
    static TaroSubtitleItem withProperties(
        const TaroSubtitleItem &item, const QVariantMap &properties);

    bool isNull() const { return !d; }
    // Seconds on the media time line; -1 for a null item.
    double start() const;
    double duration() const;
    int index() const;
    // Positioned by its offset in canvas pixels; null for text items. An item of an image
    // source makes its picture anew for each call.
    QImage image() const;
    // Whether it is an image item, without making the picture.
    bool hasImage() const;
    // Whether both items show one picture: one record, one image, or one key of one source.
    bool sameImage(const TaroSubtitleItem &other) const;
    QVariantMap properties() const;
    // A small HTML subset; null for image items.
    QString text() const;
    uint alignment() const;

    // Earlier start first, the running index breaks ties.
    bool operator<(const TaroSubtitleItem &other) const;

private:
    struct Record;
    explicit TaroSubtitleItem(Record *record);

    QExplicitlySharedDataPointer<const Record> d;
};

// Inserts the item after every item that does not order after it; a null item is ignored.
void insertSubtitleItem(QList<TaroSubtitleItem> &items, const TaroSubtitleItem &item);

#endif // TAROSUBTITLEITEM_H

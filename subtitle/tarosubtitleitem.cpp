/*
 * Implements subtitle items as handles to a reference-counted Record that is not changed once
 * made. The factory functions create records for text, a stored image or an image fetched from a
 * source on demand, and withProperties builds a new record instead of editing one. An item without
 * a record is the null item, for which the accessors return fixed defaults. operator< and
 * insertSubtitleItem keep lists in order of time.
 */
#include "subtitle/tarosubtitleitem.h"

#include <QSharedData>

#include <algorithm>

// An aggregate: the factories fill it by position, with the leading {} for the QSharedData base,
// so a new or moved field means changing each initialiser. When source is set, the picture comes
// from it by sourceKey and image stays null.
struct TaroSubtitleItem::Record : public QSharedData
{
    double start;
    double duration;
    int index;
    QImage image;
    QVariantMap properties;
    QString text;
    QSharedPointer<const TaroSubtitleImageSource> source;
    int sourceKey;
};

TaroSubtitleImageSource::~TaroSubtitleImageSource() = default;

// Defaulted here because Record is complete only in this file, and copying or destroying the
// handle needs the full type.
TaroSubtitleItem::TaroSubtitleItem() = default;
TaroSubtitleItem::TaroSubtitleItem(const TaroSubtitleItem &other) = default;
TaroSubtitleItem::TaroSubtitleItem(TaroSubtitleItem &&other) noexcept = default;
TaroSubtitleItem &TaroSubtitleItem::operator=(const TaroSubtitleItem &other) = default;
TaroSubtitleItem &TaroSubtitleItem::operator=(TaroSubtitleItem &&other) noexcept = default;
TaroSubtitleItem::~TaroSubtitleItem() = default;

TaroSubtitleItem::TaroSubtitleItem(Record *record)
    : d(record)
{
}

TaroSubtitleItem TaroSubtitleItem::fromText(
    double start, double duration, int index, const QString &text, const QVariantMap &properties)
{
    return TaroSubtitleItem(
        new Record { {}, start, duration, index, QImage(), properties, text, {}, 0 });
}

TaroSubtitleItem TaroSubtitleItem::fromImage(
    double start, double duration, int index, const QImage &image, const QVariantMap &properties)
{
    return TaroSubtitleItem(
        new Record { {}, start, duration, index, image, properties, QString(), {}, 0 });
}

TaroSubtitleItem TaroSubtitleItem::fromImageSource(double start, double duration, int index,
    const QSharedPointer<const TaroSubtitleImageSource> &source, int key,
    const QVariantMap &properties)
{
    if (!source)
        return TaroSubtitleItem();
    return TaroSubtitleItem(
        new Record { {}, start, duration, index, QImage(), properties, QString(), source, key });
}

TaroSubtitleItem TaroSubtitleItem::withProperties(
    const TaroSubtitleItem &item, const QVariantMap &properties)
{
    // With nothing to merge the item is returned as it is, still sharing its record.
    if (!item.d || properties.isEmpty())
        return item;
    QVariantMap merged = item.d->properties;
    // The new values win: {a: 1, b: 2} merged with {b: 3} gives {a: 1, b: 3}. Other holders of the
    // old record see no change.
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        merged.insert(it.key(), it.value());
    return TaroSubtitleItem(new Record { {}, item.d->start, item.d->duration, item.d->index,
        item.d->image, merged, item.d->text, item.d->source, item.d->sourceKey });
}

double TaroSubtitleItem::start() const
{
    return d ? d->start : -1.0;
}

double TaroSubtitleItem::duration() const
{
    return d ? d->duration : 0.0;
}

int TaroSubtitleItem::index() const
{
    return d ? d->index : 0;
}

QImage TaroSubtitleItem::image() const
{
    if (!d)
        return QImage();
    // The source is asked on every call; the result is not kept in the record.
    return d->source ? d->source->image(d->sourceKey) : d->image;
}

bool TaroSubtitleItem::hasImage() const
{
    // Answers without fetching the picture, so an item with a source counts as having one.
    return d && (d->source || !d->image.isNull());
}

bool TaroSubtitleItem::sameImage(const TaroSubtitleItem &other) const
{
    if (!d || !other.d)
        return false;
    // One shared record means the same picture only if there is one: a text item compared with
    // itself gives false.
    if (d == other.d)
        return hasImage();
    if (d->source)
        return d->source == other.d->source && d->sourceKey == other.d->sourceKey;
    // Copies of a QImage keep the same cacheKey until one is modified, so this avoids comparing
    // pixels. Two separately loaded images with equal content count as different.
    return !other.d->source && !d->image.isNull()
        && d->image.cacheKey() == other.d->image.cacheKey();
}

QVariantMap TaroSubtitleItem::properties() const
{
    return d ? d->properties : QVariantMap();
}

QString TaroSubtitleItem::text() const
{
    return d ? d->text : QString();
}

uint TaroSubtitleItem::alignment() const
{
    if (!d)
        return kDefaultAlignment;
    const auto found = d->properties.constFind(TaroSubtitleProperty::alignment);
    return found == d->properties.constEnd() ? kDefaultAlignment : found->toUInt();
}

bool TaroSubtitleItem::operator<(const TaroSubtitleItem &other) const
{
    const double a = start();
    const double b = other.start();
    // The index breaks ties: of two items starting at 5.0, index 3 comes before index 4.
    return a < b || (a == b && index() < other.index());
}

void insertSubtitleItem(QList<TaroSubtitleItem> &items, const TaroSubtitleItem &item)
{
    if (item.isNull())
        return;
    // The list must already be sorted for the binary search. upper_bound places an item after
    // those equal to it, so duplicates keep the order in which they arrived.
    items.insert(std::upper_bound(items.begin(), items.end(), item), item);
}

/*
 * Guesses an encoding by feeding the whole byte array to a fresh uchardet detector, which its
 * smart pointer frees on each return path.
 */
#include "subtitle/tarocharsetdetection.h"

#include <uchardet.h>

#include <memory>
#include <type_traits>

namespace {

struct DetectorDeleter
{
    void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};
using Detector = std::unique_ptr<std::remove_pointer_t<uchardet_t>, DetectorDeleter>;

} // namespace

QString detectCharset(const QByteArray &bytes, const QString &fallback)
{
    const Detector detector(uchardet_new());
    if (!detector)
        return fallback;
    if (uchardet_handle_data(detector.get(), bytes.constData(), size_t(bytes.size())) != 0)
        return fallback;
    // Tells uchardet that no more bytes follow, so it settles on a result before the name is read.
    uchardet_data_end(detector.get());
    const char *name = uchardet_get_charset(detector.get());
    if (!name || !*name)
        return fallback;
    return QString::fromUtf8(name);
}

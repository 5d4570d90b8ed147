/*
 * Declares a fraction that converts implicitly to and from AVRational, so its operators can hand
 * it straight to libavutil, while conversion from double must be spelled out.
 */
#ifndef TARORATIONAL_H
#define TARORATIONAL_H

#include <QMetaType>

extern "C" {
#include <libavutil/rational.h>
}

// An exact fraction with FFmpeg's arithmetic; laid out as AVRational and carried in QVariants.
struct TaroRational
{
    // Defaults to 0/1, a valid zero. The constructor from two ints stores them unreduced.
    int num = 0;
    int den = 1;

    TaroRational() = default;
    TaroRational(int numerator, int denominator)
        : num(numerator)
        , den(denominator)
    {
    }
    TaroRational(AVRational value)
        : num(value.num)
        , den(value.den)
    {
    }
    explicit TaroRational(double value);

    operator AVRational() const { return AVRational { num, den }; }
    // Divides in floating point, so a zero denominator gives infinity or NaN.
    double toDouble() const { return double(num) / double(den); }

    TaroRational operator*(const TaroRational &other) const;
    TaroRational operator/(const TaroRational &other) const;
    TaroRational reduce() const;
    bool operator==(const TaroRational &other) const;
    bool operator!=(const TaroRational &other) const { return !(*this == other); }
    bool operator>(const TaroRational &other) const;
};

Q_DECLARE_METATYPE(TaroRational)

#endif // TARORATIONAL_H

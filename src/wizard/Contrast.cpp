#include "wizard/Contrast.h"

#include <algorithm>
#include <cmath>

namespace brelo {

namespace {

// WCAG's contrast ratio of two colours (1 to 21).
double Luminance(const QColor& Colour) {
    const auto channel = [](double Value) {
        return Value <= 0.03928 ? Value / 12.92 : std::pow((Value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(Colour.redF()) + 0.7152 * channel(Colour.greenF()) +
           0.0722 * channel(Colour.blueF());
}

}  // namespace

double ContrastRatio(const QColor& A, const QColor& B) {
    const double a = Luminance(A), b = Luminance(B);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor ReadableOn(const QColor& Wanted, const QColor& Background) {
    // Towards white on a dark background, towards black on a light one, until it reads.
    const QColor far = Luminance(Background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
    QColor colour = Wanted;
    for (int step = 1; step <= 20 && ContrastRatio(colour, Background) < 4.5; ++step) {
        const double t = step / 20.0;
        colour = QColor::fromRgbF(static_cast<float>(Wanted.redF() * (1 - t) + far.redF() * t),
                                  static_cast<float>(Wanted.greenF() * (1 - t) + far.greenF() * t),
                                  static_cast<float>(Wanted.blueF() * (1 - t) + far.blueF() * t));
    }
    return colour;
}

}  // namespace brelo

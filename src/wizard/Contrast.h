#pragma once
// Message colours that stay readable on the desktop's palette, light or dark.

#include <QColor>

namespace brelo {

/// WCAG's contrast ratio of two colours, from 1 to 21.
double ContrastRatio(const QColor& A, const QColor& B);
/// Wanted, or the nearest shade of it towards white or black (away from Background) that keeps
/// a contrast of at least 4.5:1 on Background.
QColor ReadableOn(const QColor& Wanted, const QColor& Background);

}  // namespace brelo

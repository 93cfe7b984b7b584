#pragma once
// How page two paints a device line: the token's name and its serial number in two columns.

#include <QPair>
#include <QString>
#include <QStyledItemDelegate>

namespace brelo {

/// A device line's padded name (trimmed) and the UID between its last "[" and the closing "]".
QPair<QString, QString> SplitDeviceLine(const QString& Line);

/// Device lines are a padded name and a bracketed UID; shown as two columns in the desktop's
/// font: the name cut with an ellipsis where the UID needs the room, the UID aligned right.
class TDeviceDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override;
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
};

}  // namespace brelo

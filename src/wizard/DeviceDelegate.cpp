#include "wizard/DeviceDelegate.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>

namespace brelo {

QPair<QString, QString> SplitDeviceLine(const QString& Line) {
    const qsizetype open = Line.lastIndexOf('[');
    if (open < 0 || !Line.endsWith(']'))
        return {Line.trimmed(), QString()};
    return {Line.left(open).trimmed(), Line.mid(open + 1, Line.size() - open - 2)};
}

void TDeviceDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                            const QModelIndex& Index) const {
    QStyleOptionViewItem option(Option);
    initStyleOption(&option, Index);
    const auto [name, uid] = SplitDeviceLine(option.text);
    option.text.clear();
    const QWidget* view = option.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &option, Painter, view);
    // The style's text margin on the right too, so the UID does not touch the frame.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, view) + 1;
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view)
                           .adjusted(0, 0, -margin, 0);
    const QFontMetrics& metrics = option.fontMetrics;
    const int uidWidth = metrics.horizontalAdvance(uid);
    const int gap = uid.isEmpty() ? 0 : metrics.horizontalAdvance(QStringLiteral("  "));
    const QRect nameRect(text.left(), text.top(), std::max(0, text.width() - uidWidth - gap),
                         text.height());
    Painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    Painter->setPen(option.palette.color(
        option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
        selected ? QPalette::HighlightedText : QPalette::Text));
    Painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(name, Qt::ElideRight, nameRect.width()));
    Painter->drawText(text, Qt::AlignRight | Qt::AlignVCenter, uid);
    Painter->restore();
}

QSize TDeviceDelegate::sizeHint(const QStyleOptionViewItem& Option,
                                const QModelIndex& Index) const {
    // The list is as wide as the window: nothing to scroll sideways.
    QSize size = QStyledItemDelegate::sizeHint(Option, Index);
    size.setWidth(1);
    return size;
}

}  // namespace brelo

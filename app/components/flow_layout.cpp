#include "app/components/flow_layout.h"

#include <QWidget>

namespace zelk::app::ui {

FlowLayout::FlowLayout(int spacing, int runSpacing, Qt::Alignment rowAlignment, QWidget* parent)
    : QLayout(parent), _spacing(spacing), _runSpacing(runSpacing), _rowAlignment(rowAlignment) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size()) return nullptr;
    return _items.takeAt(index);
}

QSize FlowLayout::sizeHint() const {
    // One row when there is room for it.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        width += s.width() + (shown++ ? _spacing : 0);
        height = std::max(height, s.height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : _items)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.y();
    int totalHeight = 0;
    QList<QLayoutItem*> row;
    int rowWidth = 0;
    int rowHeight = 0;
    auto flush = [&] {
        if (row.isEmpty()) return;
        int x = area.x();
        if (_rowAlignment & Qt::AlignHCenter) x += (area.width() - rowWidth) / 2;
        if (_rowAlignment & Qt::AlignRight) x += area.width() - rowWidth;
        for (QLayoutItem* item : row) {
            const QSize s = item->sizeHint();
            if (apply) item->setGeometry(QRect(QPoint(x, y + (rowHeight - s.height()) / 2), s));
            x += s.width() + _spacing;
        }
        totalHeight = y - area.y() + rowHeight;
        y += rowHeight + _runSpacing;
        row.clear();
        rowWidth = 0;
        rowHeight = 0;
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        const int needed = row.isEmpty() ? s.width() : rowWidth + _spacing + s.width();
        if (!row.isEmpty() && needed > area.width()) flush();
        rowWidth = row.isEmpty() ? s.width() : rowWidth + _spacing + s.width();
        rowHeight = std::max(rowHeight, s.height());
        row.append(item);
    }
    flush();
    const QMargins m = contentsMargins();
    return totalHeight + m.top() + m.bottom();
}

}  // namespace zelk::app::ui

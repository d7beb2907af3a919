#include "app/components/drop_menu.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/elided_label.h"
#include "app/components/overlay.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

constexpr double kMenuRadius = 12;

}  // namespace

MenuItem::MenuItem(const QString& label, bool selected, QWidget* parent)
    : QWidget(parent), _selected(selected), _label(label) {
    setObjectName(QStringLiteral("menuItem"));
    setAccessibleName(label);
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    auto* text = new ElidedLabel(label, theme::kBodyLarge.with(theme::kOnBackground), this);
    text->setObjectName(QStringLiteral("menuItemLabel"));
    row->addWidget(text, 1);
    setCursor(Qt::PointingHandCursor);
}

MenuItem::MenuItem(QWidget* content, bool selected, QWidget* parent) : QWidget(parent), _selected(selected) {
    setObjectName(QStringLiteral("menuItem"));
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->addWidget(content, 1);
    setCursor(Qt::PointingHandCursor);
}

QSize MenuItem::sizeHint() const { return {160, kHeight}; }

void MenuItem::paintEvent(QPaintEvent*) {
    const bool hovered = isEnabled() && underMouse();
    if (!_selected && !hovered) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 8, 8);
    p.fillPath(shape, _selected ? theme::kInkSelected : theme::kInkHover);
}

void MenuItem::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) emit tapped();
}

MenuContainer::MenuContainer(int heightLimit, QWidget* parent) : QWidget(parent), _heightLimit(heightLimit) {
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("menuScroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown whenever the items do not fit, never faded out.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->viewport()->setAutoFillBackground(false);
    _column = new QWidget;
    _itemsLayout = new QVBoxLayout(_column);
    _itemsLayout->setContentsMargins(0, 0, 0, 0);
    _itemsLayout->setSpacing(0);
    _itemsLayout->addStretch(1);
    _scroll->setWidget(_column);
    // setWidget() turns the column's background on; the menu's surface shows through it.
    _column->setAutoFillBackground(false);
    frame->addWidget(_scroll);
}

void MenuContainer::setItems(const QList<MenuItem*>& items) {
    for (MenuItem* old : this->items()) {
        _itemsLayout->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    int at = 0;
    for (MenuItem* item : items) _itemsLayout->insertWidget(at++, item);
    updateGeometry();
    if (auto* entry = qobject_cast<OverlayEntry*>(parentWidget())) entry->relayout();
}

QList<MenuItem*> MenuContainer::items() const {
    QList<MenuItem*> out;
    for (int i = 0; i < _itemsLayout->count(); ++i)
        if (auto* item = qobject_cast<MenuItem*>(_itemsLayout->itemAt(i)->widget())) out.append(item);
    return out;
}

QSize MenuContainer::sizeHint() const {
    const int content = int(items().size()) * MenuItem::kHeight + 2 * kPadding;
    return {200, std::min(content, _heightLimit)};
}

void MenuContainer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme::kFrostBorder, 1));
    p.setBrush(theme::kSurface);
    p.drawRoundedRect(r, kMenuRadius, kMenuRadius);
}

QRect menuGeometry(const QRect& field, int height, const QRect& window) {
    const QRect below(field.x(), field.bottom() + 1 + kMenuGap, field.width(), height);
    if (below.bottom() <= window.bottom()) return below;
    const QRect above(field.x(), field.top() - kMenuGap - height, field.width(), height);
    return above.top() >= window.top() ? above : below;
}

}  // namespace zelk::app::ui

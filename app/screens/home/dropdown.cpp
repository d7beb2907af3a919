#include "app/screens/home/dropdown.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/elided_label.h"
#include "app/components/icons.h"
#include "app/components/overlay.h"
#include "app/components/theme.h"
#include "app/screens/home/server_list.h"

namespace zelk::app {
namespace {

using namespace ui;

constexpr double kFieldRadius = 12;
constexpr double kMenuRadius = 12;
constexpr int kMenuGap = 6;
constexpr int kMenuPadding = 4;

}  // namespace

DropdownField::DropdownField(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(8);
    _label = new ElidedLabel(QString(), theme::kBodyLarge.with(theme::kOnBackground), this);
    _label->setObjectName(QStringLiteral("fieldText"));
    _arrow = new IconView(icons::kArrowDropDown, 24, theme::kOnBackground, this);
    row->addWidget(_label, 1);
    row->addWidget(_arrow);
}

QString DropdownField::text() const { return _label->text(); }

void DropdownField::setText(const QString& text) { _label->setText(text); }

QSize DropdownField::sizeHint() const { return {200, kHeight}; }

void DropdownField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // The label dims itself with the field.
        _arrow->setColor(isEnabled() ? theme::kOnBackground : theme::kTextDisabled);
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::changeEvent(event);
}

void DropdownField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(isEnabled() ? theme::kOutline : theme::kDisabledOutline, 1));
    p.setBrush(isEnabled() ? theme::kDropdownFill : theme::kDropdownFillDisabled);
    p.drawRoundedRect(r, kFieldRadius, kFieldRadius);
}

void DropdownField::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) emit tapped();
}

MenuItem::MenuItem(const QString& label, bool selected, QWidget* parent)
    : QWidget(parent), _selected(selected), _label(label) {
    setObjectName(QStringLiteral("menuItem"));
    setFixedHeight(kHeight);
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
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->addWidget(content, 1);
    setCursor(Qt::PointingHandCursor);
}

QSize MenuItem::sizeHint() const { return {160, kHeight}; }

void MenuItem::paintEvent(QPaintEvent*) {
    if (!_selected) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 8, 8);
    p.fillPath(shape, theme::kInkSelected);
}

void MenuItem::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) emit tapped();
}

MenuContainer::MenuContainer(int heightLimit, QWidget* parent) : QWidget(parent), _heightLimit(heightLimit) {
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(kMenuPadding, kMenuPadding, kMenuPadding, kMenuPadding);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("menuScroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown whenever the items do not fit, never faded out.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->viewport()->setAutoFillBackground(false);
    _column = new QWidget;
    _column->setAutoFillBackground(false);
    _itemsLayout = new QVBoxLayout(_column);
    _itemsLayout->setContentsMargins(0, 0, 0, 0);
    _itemsLayout->setSpacing(0);
    _itemsLayout->addStretch(1);
    _scroll->setWidget(_column);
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
    const int content = int(items().size()) * MenuItem::kHeight + 2 * kMenuPadding;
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

DropdownMenus::DropdownMenus(QObject* parent) : QObject(parent) {}

DropdownMenus::~DropdownMenus() { closeAll(); }

bool DropdownMenus::isOpen(Menu menu) const { return _menus[menu].entry != nullptr; }

MenuContainer* DropdownMenus::container(Menu menu) const { return _menus[menu].container; }

void DropdownMenus::toggle(Menu menu, QWidget* field, std::function<void(MenuContainer*)> fill) {
    if (isOpen(menu)) {
        closeAll();
        return;
    }
    _open(menu, field, std::move(fill));
}

void DropdownMenus::_open(Menu menu, QWidget* field, std::function<void(MenuContainer*)> fill) {
    // A field that is not laid out yet has no place to hang a menu from.
    if (!field || !field->isVisible() || field->size().isEmpty()) return;
    ui::OverlayHost* host = ui::OverlayHost::of(field);
    QWidget* root = host->root();
    const QRect fieldRect(field->mapTo(root, QPoint(0, 0)), field->size());
    auto* container = new MenuContainer(menuHeightLimit(root->height(), fieldRect.y() + fieldRect.height()));
    container->setObjectName(menu == country ? QStringLiteral("countryMenu")
                             : menu == city  ? QStringLiteral("cityMenu")
                                             : QStringLiteral("customMenu"));
    fill(container);
    ui::OverlayHost::Options options;
    options.barrier = true;
    options.onBarrierTap = [this] { closeAll(); };
    const QPointer<QWidget> anchor(field);
    options.place = [anchor, root, fieldRect](QWidget* content, const QRect&) {
        const QRect at = anchor && anchor->isVisible() ? QRect(anchor->mapTo(root, QPoint(0, 0)), anchor->size())
                                                       : fieldRect;
        content->setGeometry(at.x(), at.y() + at.height() + kMenuGap, at.width(), content->sizeHint().height());
    };
    Open& slot = _menus[menu];
    slot.container = container;
    slot.fill = std::move(fill);
    slot.entry = host->insert(container, std::move(options));
    slot.entry->setObjectName(QStringLiteral("menuEntry"));
}

void DropdownMenus::refresh() {
    for (Open& slot : _menus)
        if (slot.entry && slot.container && slot.fill) slot.fill(slot.container);
}

void DropdownMenus::closeAll() {
    for (Open& slot : _menus) {
        if (slot.entry) slot.entry->remove();
        slot = Open{};
    }
}

CountryBadge::CountryBadge(const std::optional<QString>& code, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("countryBadge"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCode(code);
}

void CountryBadge::setCode(const std::optional<QString>& code) {
    const QString text = flagEmoji(code && code->size() == 2 ? code : std::nullopt);
    if (text == _text) return;
    _text = text;
    update();
}

QSize CountryBadge::sizeHint() const { return {32, 24}; }

void CountryBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::kBadgeOutline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    QFont font = theme::kBodySmall.font();
    if (_text != QLatin1String("??")) {
        // Flags are pairs of regional indicators, which only a colour-emoji font draws as flags.
        font.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji")});
        font.setPixelSize(15);
    }
    p.setFont(font);
    p.setPen(theme::kSecondary);
    p.drawText(rect(), Qt::AlignCenter, _text);
}

}  // namespace zelk::app

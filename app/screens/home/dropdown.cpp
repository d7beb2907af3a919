#include "app/screens/home/dropdown.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/components/elided_label.h"
#include "app/components/icons.h"
#include "app/components/overlay.h"
#include "app/components/theme.h"
#include "app/screens/home/server_list.h"

namespace zelk::app {
namespace {

using namespace ui;

constexpr double kFieldRadius = 12;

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
    options.place = [anchor, root, fieldRect](QWidget* content, const QRect& window) {
        const QRect at = anchor && anchor->isVisible() ? QRect(anchor->mapTo(root, QPoint(0, 0)), anchor->size())
                                                       : fieldRect;
        content->setGeometry(menuGeometry(at, content->sizeHint().height(), window));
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

#include "app/screens/home/server_selector.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/elided_label.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/overlay.h"
#include "app/components/theme.h"
#include "app/components/toggle_switch.h"
#include "app/screens/home/custom_servers.h"
#include "app/screens/home/dropdown.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_servers.h"
#include "app/services/background.h"

namespace zelk::app {
namespace {

using namespace ui;

constexpr int kDialogMaxWidth = 520;

// One half of the group toggle: filled when its group is the current one, outlined otherwise.
class GroupButton final : public QPushButton {
public:
    static constexpr int kHeight = 40;
    static constexpr int kTextPadding = 12;

    GroupButton(const QString& text, QWidget* parent = nullptr) : QPushButton(text, parent) {
        setCheckable(true);
        setFont(theme::kButtonLabel.font());
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {std::max(120, minimumSizeHint().width()), kHeight}; }
    // Its caption whole, with room on both sides.
    QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 2 * kTextPadding, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), theme::kButtonRadius, theme::kButtonRadius);
        if (isChecked()) {
            p.fillPath(shape, theme::kPrimary);
        } else {
            p.setPen(QPen(theme::kOutlineStrong, 1.5));
            p.drawPath(shape);
        }
        if (isDown()) p.fillPath(shape, isChecked() ? theme::kInkPressedOnLight : theme::kInkPressed);
        p.setPen(isChecked() ? theme::kOnPrimary : theme::kOnBackground);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The two group buttons side by side and equal in width, or one above the other in a window too
// narrow for both captions in one row. Placed by hand: a layout of its own would answer the
// parent's question of the height for a width in place of heightForWidth().
class GroupToggle final : public QWidget {
public:
    static constexpr int kSpacing = 8;

    GroupToggle(GroupButton* first, GroupButton* second) : _buttons{first, second} {
        setObjectName(QStringLiteral("groupToggle"));
        first->setParent(this);
        second->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return sideBySide(width) ? GroupButton::kHeight : 2 * GroupButton::kHeight + kSpacing;
    }
    QSize sizeHint() const override { return {2 * widest() + kSpacing, GroupButton::kHeight}; }
    QSize minimumSizeHint() const override { return {widest(), GroupButton::kHeight}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int h = GroupButton::kHeight;
        if (sideBySide(width())) {
            const int half = (width() - kSpacing) / 2;
            _buttons[0]->setGeometry(0, 0, half, h);
            _buttons[1]->setGeometry(width() - half, 0, half, h);
        } else {
            _buttons[0]->setGeometry(0, 0, width(), h);
            _buttons[1]->setGeometry(0, h + kSpacing, width(), h);
        }
    }

private:
    int widest() const { return std::max(_buttons[0]->minimumSizeHint().width(), _buttons[1]->minimumSizeHint().width()); }
    // Both buttons get half the row, so each half must hold the longer caption.
    bool sideBySide(int width) const { return width >= 2 * widest() + kSpacing; }

    GroupButton* _buttons[2];
};

// A scroll area as tall as its content wants: the dialog grows with it up to the window's
// height, and only then does the content scroll.
class FittingScrollArea final : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* content) {
        setObjectName(QStringLiteral("selectorScroll"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        setWidget(content);
        // setWidget() turns the content's background on; the frost must show through.
        content->setAutoFillBackground(false);
    }
    // The content's height at the width it gets: its size hint alone is taken at a width of its
    // own choosing, where wrapped texts break differently, so the dialog came out too short or
    // too tall and the layout squeezed or spread the rows to make up for it.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QWidget* content = widget();
        return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    }
    QSize sizeHint() const override { return {widget()->sizeHint().width(), heightForWidth(width())}; }
    QSize minimumSizeHint() const override { return {0, 0}; }
};

QString customOrCity(const Profile& p) { return p.cityName(); }

std::optional<QString> countryCodeOf(const ServerState& s, const QString& id) {
    const auto code = s.profileCountryCodes.find(id);
    return code == s.profileCountryCodes.end() ? std::nullopt : std::optional<QString>(code->second);
}

std::optional<int> pingOf(const ServerState& s, const QString& id) {
    const auto last = s.lastPingMs.find(id);
    return last == s.lastPingMs.end() ? std::nullopt : std::optional<int>(last->second);
}

// A row of the city menu: the flag of the profile's country, its city and its last ping.
MenuItem* cityItem(const Profile& p, const ServerState& s) {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new CountryBadge(countryCodeOf(s, p.id)));
    auto* city = new ElidedLabel(customOrCity(p), theme::kBodyLarge.with(theme::kOnBackground));
    city->setObjectName(QStringLiteral("cityName"));
    row->addWidget(city, 1);
    QLabel* ping = makeLabel(pingText(pingOf(s, p.id)), theme::kBodySmall);
    ping->setObjectName(QStringLiteral("pingText"));
    row->addWidget(ping);
    auto* item = new MenuItem(content, s.selectedProfile && s.selectedProfile->id == p.id);
    item->setProperty("profileId", p.id);
    return item;
}

// The flag and the ping of a city row shown again, in place.
void showCityFigures(MenuItem* item, const ServerState& s) {
    const QString id = item->property("profileId").toString();
    if (auto* badge = item->findChild<CountryBadge*>(QStringLiteral("countryBadge"))) badge->setCode(countryCodeOf(s, id));
    if (auto* ping = item->findChild<QLabel*>(QStringLiteral("pingText"))) ping->setText(pingText(pingOf(s, id)));
}

}  // namespace

ServerSelectorPanel::ServerSelectorPanel(HomeController& home, DropdownMenus& menus, QWidget* parent)
    : QWidget(parent), _home(home), _menus(menus) {
    setObjectName(QStringLiteral("serverSelector"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* switchRow = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = makeLabel(QStringLiteral("Automatic optimal"), theme::kTitleMedium);
    QLabel* subtitle = makeLabel(QStringLiteral("Pick the best available Zelk server"), theme::kBodySmall);
    subtitle->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    switchRow->addLayout(texts, 1);
    _switch = new ToggleSwitch;
    _switch->setObjectName(QStringLiteral("autoSelectSwitch"));
    switchRow->addWidget(_switch, 0, Qt::AlignVCenter);
    column->addLayout(switchRow);

    _manual = new QWidget;
    _manual->setObjectName(QStringLiteral("manualChoice"));
    auto* manual = new QVBoxLayout(_manual);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(12);
    auto* preset = new GroupButton(QStringLiteral("Zelk Servers"));
    preset->setObjectName(QStringLiteral("presetGroupButton"));
    auto* custom = new GroupButton(QStringLiteral("Custom VLESS"));
    custom->setObjectName(QStringLiteral("customGroupButton"));
    _presetGroup = preset;
    _customGroup = custom;
    manual->addWidget(new GroupToggle(preset, custom));

    _presetBox = new QWidget;
    auto* fields = new QVBoxLayout(_presetBox);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(12);
    _countryField = new DropdownField;
    _countryField->setObjectName(QStringLiteral("countryField"));
    _cityField = new DropdownField;
    _cityField->setObjectName(QStringLiteral("cityField"));
    fields->addWidget(_countryField);
    fields->addWidget(_cityField);
    manual->addWidget(_presetBox);
    _custom = new CustomServerManager(home, menus);
    manual->addWidget(_custom);
    column->addWidget(_manual);

    HomeServers* servers = &home.servers();
    connect(_switch, &ToggleSwitch::toggled, servers, [servers](bool on) { servers->setAutoSelect(on); });
    // A tap on the current group's button changes nothing (and leaves it filled).
    connect(_presetGroup, &QPushButton::clicked, servers,
            [servers] { servers->selectGroup(QString::fromLatin1(kPresetGroup)); });
    connect(_customGroup, &QPushButton::clicked, servers,
            [servers] { servers->selectGroup(QString::fromLatin1(kCustomGroup)); });
    connect(_countryField, &DropdownField::tapped, this, &ServerSelectorPanel::_toggleCountryMenu);
    connect(_cityField, &DropdownField::tapped, this, &ServerSelectorPanel::_toggleCityMenu);
    connect(servers, &HomeServers::changed, this, &ServerSelectorPanel::refresh);
    connect(servers, &HomeServers::figuresChanged, this, &ServerSelectorPanel::_showFigures);
    // Of the connection only whether it is busy matters here.
    connect(&home, &HomeController::changed, this, [this] {
        if (_busy() != _shownBusy) refresh();
    });
    refresh();
}

bool ServerSelectorPanel::_busy() const { return _home.isConnected() || _home.isConnecting(); }

void ServerSelectorPanel::refresh() {
    const ServerState& s = _home.servers().state();
    _switch->setValue(s.autoSelect);
    _manual->setVisible(!s.autoSelect);
    const bool custom = s.serverGroup == QLatin1String(kCustomGroup);
    _presetGroup->setChecked(!custom);
    _customGroup->setChecked(custom);
    _presetBox->setVisible(!custom);
    _custom->setVisible(custom);

    const bool busy = _shownBusy = _busy();
    _countryField->setText(s.selectedCountry.isEmpty() ? QStringLiteral("Select country") : s.selectedCountry);
    _countryField->setEnabled(!busy && !s.countries.isEmpty());
    const auto found = s.profilesByCountry.find(s.selectedCountry);
    const QList<ProfilePtr> cities = found == s.profilesByCountry.end() ? QList<ProfilePtr>() : found->second;
    _cityField->setVisible(!s.selectedCountry.isEmpty() && !cities.isEmpty());
    _cityField->setText(holdsRecord(cities, s.selectedProfile) ? s.selectedProfile->cityName()
                                                               : QStringLiteral("Select city"));
    _cityField->setEnabled(!busy && !cities.isEmpty());
    _custom->refresh();
    _menus.refresh();
    _fitDialog();
}

bool ServerSelectorPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Rows added or shown later (a layout shows new children from the event loop) change the
    // content's height after refresh() has run; the layout has taken them in by now.
    if (event->type() == QEvent::LayoutRequest) _followHeight();
    return handled;
}

void ServerSelectorPanel::_fitDialog() {
    layout()->invalidate();
    _followHeight();
}

void ServerSelectorPanel::_followHeight() {
    // Only a new height goes up to the dialog: placing the dialog again lays this panel out,
    // which must not ask for yet another placing.
    const int height = heightForWidth(width());
    if (height == _fittedHeight) return;
    _fittedHeight = height;
    updateGeometry();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        w->updateGeometry();
        if (auto* entry = qobject_cast<OverlayEntry*>(w)) {
            entry->relayout();
            break;
        }
    }
}

void ServerSelectorPanel::_toggleCountryMenu() {
    HomeController* home = &_home;
    DropdownMenus* menus = &_menus;
    _menus.toggle(DropdownMenus::country, _countryField, [home, menus](MenuContainer* container) {
        const ServerState& s = home->servers().state();
        QList<MenuItem*> items;
        for (const QString& label : s.countries) {
            auto* item = new MenuItem(label, label == s.selectedCountry);
            QObject::connect(item, &MenuItem::tapped, home, [home, menus, label] {
                home->servers().selectCountry(label);
                menus->closeAll();
            });
            items.append(item);
        }
        container->setItems(items);
    });
}

void ServerSelectorPanel::_toggleCityMenu() {
    const ServerState& s = _home.servers().state();
    const auto found = s.profilesByCountry.find(s.selectedCountry);
    // The menu keeps the country's list as it is now for as long as it is open.
    const QList<ProfilePtr> cities = found == s.profilesByCountry.end() ? QList<ProfilePtr>() : found->second;
    HomeController* home = &_home;
    DropdownMenus* menus = &_menus;
    _menus.toggle(DropdownMenus::city, _cityField, [home, menus, cities](MenuContainer* container) {
        const ServerState& now = home->servers().state();
        QList<MenuItem*> items;
        for (const ProfilePtr& p : cities) {
            MenuItem* item = cityItem(*p, now);
            QObject::connect(item, &MenuItem::tapped, home, [home, menus, p] {
                home->servers().selectCity(p);
                menus->closeAll();
            });
            items.append(item);
        }
        container->setItems(items);
    });
}

void ServerSelectorPanel::_showFigures(const QString& profileId) {
    MenuContainer* menu = _menus.container(DropdownMenus::city);
    if (!menu) return;
    for (MenuItem* item : menu->items())
        if (item->property("profileId").toString() == profileId) showCityFigures(item, _home.servers().state());
}

ServerCard::ServerCard(HomeController& home, QWidget* parent)
    : FrostedCard(16, QMargins(16, 8, 16, 8), parent), _home(home), _menus(new DropdownMenus(this)) {
    setObjectName(QStringLiteral("serverCard"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    _label = new ElidedLabel(QString(), theme::kTitleMedium);
    _label->setObjectName(QStringLiteral("serverCardLabel"));
    row->addWidget(_label, 1);
    QPushButton* change = makeButton(QStringLiteral("Change"), ButtonVariant::outlined);
    change->setObjectName(QStringLiteral("changeServerButton"));
    row->addWidget(change);
    connect(change, &QPushButton::clicked, this,
            [this] { startInBackground(openServerSelectorDialog(), QStringLiteral("Server selector failed: ")); });
    connect(&home.servers(), &HomeServers::changed, this, &ServerCard::_render);
    connect(&home, &HomeController::changed, this, &ServerCard::_render);
    _render();
}

ServerCard::~ServerCard() = default;

void ServerCard::_render() {
    const ServerState& s = _home.servers().state();
    setVisible(!s.presetProfiles.isEmpty());
    // A choice made while connected takes effect at the next connect: until the connection
    // ends the card says what it was made under (the automatic choice, or the server it uses),
    // also while it recovers.
    const ConnectionState& connection = _home.state();
    const ConnectionPhase phase = _home.status().phase();
    if (connection.connectedProfile && (phase == ConnectionPhase::connected || phase == ConnectionPhase::reconnecting)) {
        _label->setText(connection.connectedAutomatically ? selectionLabel(true, nullptr)
                                                          : serverLabel(*connection.connectedProfile));
        return;
    }
    _label->setText(selectionLabel(s.autoSelect, s.selectedProfile));
}

QCoro::Task<> ServerCard::openServerSelectorDialog() {
    auto* panel = new ServerSelectorPanel(_home, *_menus);
    auto* dialog = new FrostedDialog(QStringLiteral("Select server"), new FittingScrollArea(panel));
    dialog->setObjectName(QStringLiteral("serverSelectorDialog"));
    dialog->setMaximumWidth(kDialogMaxWidth);
    dialog->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* close = new IconButton(icons::kClose, QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeSelectorButton"));
    dialog->setTitleAction(close);
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    _route = route;
    connect(close, &IconButton::clicked, route, [route] { route->close(); });
    const QPointer<ServerCard> self(this);
    co_await route->result();
    if (!self) co_return;
    _menus->closeAll();
    _home.servers().selectorClosed();
}

}  // namespace zelk::app

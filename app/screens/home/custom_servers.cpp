#include "app/screens/home/custom_servers.h"

#include <memory>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/elided_label.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/theme.h"
#include "app/screens/home/dropdown.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_servers.h"
#include "app/services/background.h"

namespace zelk::app {
namespace {

using namespace ui;

// Opaque, so the frost behind the dialog never shows through the text.
QString inputStyle() {
    return QStringLiteral(
               "QLineEdit, QPlainTextEdit { background: %1; color: %2;"
               " border: 1px solid %3; border-radius: 10px; padding: 6px 10px;"
               " selection-background-color: %3; }"
               "QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid %2; }")
        .arg(theme::css(theme::kSurface), theme::css(theme::kOnBackground), theme::css(theme::kOutline));
}

// A text button with a leading glyph ("+ Add").
class GlyphTextButton final : public QPushButton {
public:
    GlyphTextButton(char16_t glyph, const QString& text, QWidget* parent = nullptr)
        : QPushButton(text, parent), _glyph(glyph) {
        setFont(theme::kButtonLabel.font());
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
    }
    QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text()) + 18 + 6 + 16, 36}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(theme::kInkPressed);
            p.drawRoundedRect(QRectF(rect()), theme::kButtonRadius, theme::kButtonRadius);
        }
        const QRectF glyph(8, (height() - 18) / 2.0, 18, 18);
        paintIcon(p, glyph, _glyph, 18, theme::kOnBackground);
        p.setPen(theme::kOnBackground);
        p.setFont(font());
        p.drawText(QRect(8 + 18 + 6, 0, width() - 32, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    char16_t _glyph;
};

// A caption over a one-line or a two-line input.
QWidget* labelled(const QString& caption, QWidget* input) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QLabel* label = makeLabel(caption, theme::kBodySmall);
    label->setObjectName(QStringLiteral("inputCaption"));
    column->addWidget(label);
    input->setStyleSheet(inputStyle());
    input->setFont(theme::kBodyMedium.font());
    column->addWidget(input);
    return box;
}

// The display name of a custom profile in the field and the menu.
QString customName(const Profile& p) { return p.name.isEmpty() ? p.cityName() : p.name; }

}  // namespace

QCoro::Task<std::optional<CustomServerForm>> promptCustomServer(QWidget* context, std::optional<CustomProfileEntry> editing,
                                                                std::optional<CustomServerForm> typed) {
    const bool edit = editing.has_value();
    CustomServerForm start;
    if (typed) start = *typed;
    else if (edit) start = {editing->name, editing->country, editing->url};
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* name = new QLineEdit(start.name);
    name->setObjectName(QStringLiteral("customNameField"));
    auto* country = new QLineEdit(start.country);
    country->setObjectName(QStringLiteral("customCountryField"));
    auto* url = new QPlainTextEdit(start.url);
    url->setObjectName(QStringLiteral("customUrlField"));
    url->setTabChangesFocus(true);
    url->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    url->setWordWrapMode(QTextOption::WrapAnywhere);
    url->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    url->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Two visible lines (text, document margin, padding, border); a longer link scrolls inside.
    url->document()->setDocumentMargin(2);
    const int lineHeight = QFontMetrics(theme::kBodyMedium.font()).lineSpacing();
    url->setFixedHeight(2 * lineHeight + 2 * 2 + 2 * 6 + 2 * 1);
    column->addWidget(labelled(edit ? QStringLiteral("Name") : QStringLiteral("Name (optional)"), name));
    column->addWidget(labelled(edit ? QStringLiteral("Country") : QStringLiteral("Country (optional)"), country));
    column->addWidget(labelled(QStringLiteral("VLESS URL"), url));

    auto* dialog = new FrostedDialog(edit ? QStringLiteral("Edit custom VLESS") : QStringLiteral("Add custom VLESS"), form);
    dialog->setObjectName(QStringLiteral("customServerDialog"));
    dialog->setMaximumWidth(520);
    dialog->addAction(QStringLiteral("Cancel"), false)->setObjectName(QStringLiteral("cancelButton"));
    dialog->addAction(QStringLiteral("Save"), true)->setObjectName(QStringLiteral("saveButton"));
    // The texts are taken as the dialog closes, before its widgets go.
    auto saved = std::make_shared<std::optional<CustomServerForm>>();
    QObject::connect(dialog, &FrostedDialog::finished, dialog, [=](const QVariant& result) {
        if (result.typeId() == QMetaType::Bool && result.toBool())
            *saved = CustomServerForm{name->text(), country->text(), url->toPlainText()};
    });
    DialogRoute* route = DialogRoute::open(context, dialog, true);
    name->setFocus();
    co_await route->result();
    co_return *saved;
}

CustomServerManager::CustomServerManager(HomeController& home, DropdownMenus& menus, QWidget* parent)
    : QWidget(parent), _home(home), _menus(menus) {
    setObjectName(QStringLiteral("customManager"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _field = new DropdownField;
    _field->setObjectName(QStringLiteral("customField"));
    column->addWidget(_field);
    connect(_field, &DropdownField::tapped, this, &CustomServerManager::_toggleCustomMenu);

    auto* caption = new QHBoxLayout;
    caption->setContentsMargins(0, 4, 0, 0);
    QLabel* title = makeLabel(QStringLiteral("Custom servers (local)"), theme::kBodyMedium);
    title->setWordWrap(true);
    caption->addWidget(title, 1);
    auto* add = new GlyphTextButton(icons::kAdd, QStringLiteral("Add"));
    add->setObjectName(QStringLiteral("addCustomButton"));
    caption->addWidget(add);
    column->addLayout(caption);
    connect(add, &QPushButton::clicked, this,
            [this] { startInBackground(promptAddCustom(), QStringLiteral("Adding a custom server failed: ")); });

    _rows = new QWidget;
    _rowsLayout = new QVBoxLayout(_rows);
    _rowsLayout->setContentsMargins(0, 0, 0, 0);
    _rowsLayout->setSpacing(0);
    column->addWidget(_rows);
}

void CustomServerManager::refresh() {
    const ServerState& s = _home.servers().state();
    const bool userChoice = s.selectedProfile && s.selectedProfile->isUserSource();
    _field->setText(userChoice ? customName(*s.selectedProfile) : QStringLiteral("Select custom server"));
    _field->setEnabled(!_home.isConnected() && !_home.isConnecting() && !s.customProfiles.isEmpty());
    _rebuildRows();
}

void CustomServerManager::_toggleCustomMenu() {
    HomeController* home = &_home;
    DropdownMenus* menus = &_menus;
    _menus.toggle(DropdownMenus::custom, _field, [home, menus](MenuContainer* container) {
        const ServerState& s = home->servers().state();
        QList<MenuItem*> items;
        for (const ProfilePtr& p : s.customProfiles) {
            auto* item = new MenuItem(customName(*p), s.selectedProfile && s.selectedProfile->id == p->id);
            QObject::connect(item, &MenuItem::tapped, home, [home, menus, p] {
                home->servers().selectCustom(p);
                menus->closeAll();
            });
            items.append(item);
        }
        container->setItems(items);
    });
}

void CustomServerManager::_rebuildRows() {
    const ServerState& s = _home.servers().state();
    struct Row {
        CustomProfileEntry entry;
        QString title;
        QString subtitle;
    };
    QList<Row> rows;
    QStringList signature;
    for (const CustomProfileEntry& e : s.customEntries) {
        QString title = e.name;
        if (title.isEmpty()) {
            const ProfilePtr shown = findProfileById(e.coreId, {}, s.customProfiles);
            title =
                shown
                    ? shown->cityName()
                    : Profile(QString(), e.name, e.country, QString(), QString(), 0, {}, QStringLiteral("user")).cityName();
        }
        const QString subtitle = e.url.isEmpty() ? QStringLiteral("Legacy import") : e.url;
        rows.append({e, title, subtitle});
        signature << e.id + u'\n' + e.coreId + u'\n' + e.name + u'\n' + e.country + u'\n' + title + u'\n' + subtitle;
    }
    if (signature == _shownRows) return;
    _shownRows = signature;

    while (QLayoutItem* item = _rowsLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const Row& r : rows) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("customRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 0, 2);
        line->setSpacing(4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new ElidedLabel(r.title, theme::kBodyLarge.with(theme::kOnBackground));
        title->setObjectName(QStringLiteral("customRowTitle"));
        auto* subtitle = new ElidedLabel(r.subtitle, theme::kBodySmall);
        subtitle->setObjectName(QStringLiteral("customRowSubtitle"));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        auto* edit = new IconButton(icons::kEdit, QStringLiteral("Edit"));
        edit->setObjectName(QStringLiteral("editCustomButton"));
        auto* remove = new IconButton(icons::kDeleteOutline, QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("deleteCustomButton"));
        line->addWidget(edit);
        line->addWidget(remove);
        const CustomProfileEntry entry = r.entry;
        connect(edit, &IconButton::clicked, this, [this, entry] {
            startInBackground(promptEditCustom(entry), QStringLiteral("Editing a custom server failed: "));
        });
        HomeServers* servers = &_home.servers();
        connect(remove, &IconButton::clicked, servers, [servers, entry] {
            startInBackground(servers->deleteCustom(entry), QStringLiteral("Deleting a custom server failed: "));
        });
        _rowsLayout->addWidget(row);
    }
    _rows->updateGeometry();
}

QCoro::Task<> CustomServerManager::promptAddCustom() {
    const QPointer<HomeServers> servers(&_home.servers());
    const QPointer<CustomServerManager> self(this);
    std::optional<CustomServerForm> typed;
    while (true) {
        const std::optional<CustomServerForm> form = co_await promptCustomServer(this, std::nullopt, typed);
        if (!form || !servers) co_return;
        const bool taken = co_await servers->addCustom(form->name, form->country, form->url);
        if (taken || !self) co_return;
        const bool read = co_await _errorRead();
        if (!read) co_return;
        typed = form;
    }
}

QCoro::Task<> CustomServerManager::promptEditCustom(CustomProfileEntry entry) {
    const QPointer<HomeServers> servers(&_home.servers());
    const QPointer<CustomServerManager> self(this);
    const std::optional<CustomProfileEntry> editing = entry;
    std::optional<CustomServerForm> typed;
    while (true) {
        const std::optional<CustomServerForm> form = co_await promptCustomServer(this, editing, typed);
        if (!form || !servers) co_return;
        const bool taken = co_await servers->editCustom(entry, form->name, form->country, form->url);
        if (taken || !self) co_return;
        const bool read = co_await _errorRead();
        if (!read) co_return;
        typed = form;
    }
}

QCoro::Task<bool> CustomServerManager::_errorRead() {
    // A refused link: the dialog comes back with what was typed, once the error above it has
    // been read. Without an error dialog on screen there is nothing to come back after.
    const QPointer<DialogRoute> error = DialogRoute::topmost(this);
    if (!error) co_return false;
    const QPointer<CustomServerManager> self(this);
    co_await error->result();
    co_return bool(self);
}

}  // namespace zelk::app

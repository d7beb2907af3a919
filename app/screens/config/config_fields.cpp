#include "app/screens/config/config_fields.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/components/drop_menu.h"
#include "app/components/frosted.h"
#include "app/components/icons.h"
#include "app/components/overlay.h"
#include "app/components/toggle_switch.h"

namespace zelk::app::config_ui {
namespace {

using namespace ui;

constexpr int kFieldRadius = 6;
const TextStyle kFieldLabel{12, QFont::Normal, theme::kSecondary};
const TextStyle kFieldText{15, QFont::Normal, theme::kOnBackground};
const TextStyle kErrorText{12, QFont::Normal, theme::kError};

// The shaded box of a filled field: rounded top corners and an underline that thickens with
// focus and turns red with an error.
void paintFilledBox(QPainter& p, const QRect& r, bool focused, bool error) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(r).adjusted(0, 0, 0, kFieldRadius), kFieldRadius, kFieldRadius);
    p.save();
    p.setClipRect(r);
    p.fillPath(shape, theme::kFieldFill);
    p.restore();
    const int thickness = focused ? 2 : 1;
    const QColor line = error ? theme::kError : focused ? theme::kOnBackground : theme::kFieldUnderline;
    p.fillRect(QRect(r.left(), r.bottom() + 1 - thickness, r.width(), thickness), line);
}

void styleEditor(QWidget* editor) {
    editor->setFont(kFieldText.font());
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette p = editor->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, theme::kOnBackground);
    p.setColor(QPalette::PlaceholderText, theme::kTextDisabled);
    editor->setPalette(p);
    editor->setAutoFillBackground(false);
}

}  // namespace

class TextField::Box : public QWidget {
public:
    using QWidget::QWidget;
    bool focused = false;
    bool error = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintFilledBox(p, rect(), focused, error);
    }
};

TextField::TextField(const QString& label, const QString& hint, int maxLines, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    _box = new Box;
    auto* inside = new QVBoxLayout(_box);
    inside->setContentsMargins(12, 8, 12, 8);
    inside->setSpacing(2);
    _label = makeLabel(label, kFieldLabel);
    _label->setObjectName(QStringLiteral("fieldLabel"));
    inside->addWidget(_label);
    QWidget* editor = nullptr;
    if (maxLines <= 1) {
        _line = new QLineEdit;
        _line->setFrame(false);
        _line->setPlaceholderText(hint);
        connect(_line, &QLineEdit::textEdited, this, &TextField::edited);
        editor = _line;
    } else {
        _lines = new QPlainTextEdit;
        _lines->setFrameShape(QFrame::NoFrame);
        _lines->setPlaceholderText(hint);
        _lines->setTabChangesFocus(true);
        _lines->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        _lines->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _lines->document()->setDocumentMargin(0);
        _lines->viewport()->setAutoFillBackground(false);
        connect(_lines, &QPlainTextEdit::textChanged, this, [this] { emit edited(_lines->toPlainText()); });
        editor = _lines;
    }
    styleEditor(editor);
    if (_lines) {
        // As many lines as the field holds at most; longer text scrolls inside it.
        _lines->setFixedHeight(QFontMetrics(_lines->font()).lineSpacing() * maxLines + 6);
    }
    editor->setObjectName(QStringLiteral("fieldEditor"));
    editor->installEventFilter(this);
    inside->addWidget(editor);
    column->addWidget(_box);
    _error = makeLabel(QString(), kErrorText);
    _error->setObjectName(QStringLiteral("fieldError"));
    _error->setWordWrap(true);
    _error->setContentsMargins(12, 0, 12, 0);
    _error->setMaximumHeight(QFontMetrics(_error->font()).lineSpacing() * 2);
    _error->hide();
    column->addWidget(_error);
}

QWidget* TextField::editor() const { return _line ? static_cast<QWidget*>(_line) : _lines; }

QString TextField::text() const { return _line ? _line->text() : _lines->toPlainText(); }

void TextField::setText(const QString& text) {
    if (text == this->text()) return;
    const QSignalBlocker quiet(editor());
    if (_line) {
        _line->setText(text);
    } else {
        _lines->setPlainText(text);
    }
}

void TextField::setError(const QString& error) {
    _error->setText(error);
    _error->setVisible(!error.isEmpty());
    _box->error = !error.isEmpty();
    styleLabel(_label, error.isEmpty() ? kFieldLabel : kFieldLabel.with(theme::kError));
    _box->update();
}

QString TextField::error() const { return _error->text(); }

bool TextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        _box->focused = event->type() == QEvent::FocusIn;
        _box->update();
    }
    return false;
}

DropdownField::DropdownField(const QString& label, QStringList items, QWidget* parent)
    : QWidget(parent), _label(label), _items(std::move(items)) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(sizeHint().height());
    setAccessibleName(label);
}

QSize DropdownField::sizeHint() const { return {240, 58}; }

void DropdownField::setValue(const QString& value) {
    if (value == _value) return;
    _value = value;
    update();
}

QString DropdownField::value() const { return _value; }

bool DropdownField::menuOpen() const { return _menu != nullptr; }

void DropdownField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFilledBox(p, rect(), menuOpen(), false);
    p.setFont(kFieldLabel.font());
    p.setPen(kFieldLabel.color);
    p.drawText(QRect(12, 8, width() - 56, 16), Qt::AlignLeft | Qt::AlignVCenter, _label);
    p.setFont(kFieldText.font());
    p.setPen(theme::kOnBackground);
    p.drawText(QRect(12, 26, width() - 56, 22), Qt::AlignLeft | Qt::AlignVCenter, _value);
    paintIcon(p, QRectF(width() - 40, (height() - 24) / 2.0, 24, 24), icons::kArrowDropDown, 24, theme::kOnBackground);
}

void DropdownField::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openMenu();
}

void DropdownField::openMenu() {
    if (_menu) return;
    // The same menu as the server selector's, with every choice in view.
    auto* menu = new MenuContainer(int(_items.size()) * MenuItem::kHeight + 2 * MenuContainer::kPadding);
    menu->setObjectName(QStringLiteral("dropdownMenu"));
    const QPointer<DropdownField> self(this);
    QList<MenuItem*> items;
    for (const QString& item : _items) {
        auto* entry = new MenuItem(item, item == _value);
        connect(entry, &MenuItem::tapped, this, [self, item] {
            if (!self) return;
            if (self->_menu) self->_menu->remove();
            emit self->chosen(item);
        });
        items.append(entry);
    }
    menu->setItems(items);
    OverlayHost* host = OverlayHost::of(this);
    OverlayHost::Options options;
    options.onBarrierTap = [self] {
        if (self && self->_menu) self->_menu->remove();
    };
    const QPointer<QWidget> rootWidget(host->root());
    options.place = [self, rootWidget](QWidget* content, const QRect& root) {
        if (!self || !rootWidget) return;
        // Entries cover the whole root, so the root's coordinates are the content's.
        const QRect field(self->mapTo(rootWidget, QPoint(0, 0)), self->size());
        content->setGeometry(menuGeometry(field, content->sizeHint().height(), root));
    };
    _menu = host->insert(menu, std::move(options));
    connect(_menu, &OverlayEntry::removed, this, [this] {
        _menu = nullptr;
        update();
    });
    update();
}

SwitchCard::SwitchCard(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new FrostedCard(14, QMargins(16, 12, 12, 12));
    outer->addWidget(card);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* heading = makeLabel(title, theme::kTitleMedium);
    heading->setObjectName(QStringLiteral("switchTitle"));
    // In a narrow window the title wraps rather than push the switch out of the card.
    heading->setWordWrap(true);
    QLabel* detail = makeLabel(subtitle, theme::kBodySmall);
    detail->setObjectName(QStringLiteral("switchSubtitle"));
    detail->setWordWrap(true);
    texts->addWidget(heading);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    _switch = new ToggleSwitch(false);
    row->addWidget(_switch, 0, Qt::AlignVCenter);
    static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
}

ExpansionSection::ExpansionSection(const QString& title, QWidget* body, QWidget* parent) : QWidget(parent), _body(body) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* header = new QPushButton;
    _header = header;
    header->setObjectName(QStringLiteral("sectionHeader"));
    header->setCursor(Qt::PointingHandCursor);
    header->setFlat(true);
    header->setFixedHeight(48);
    header->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    auto* row = new QHBoxLayout(header);
    // The title starts where the page's headings do.
    row->setContentsMargins(0, 0, 4, 0);
    row->addWidget(makeLabel(title, theme::kTitleMedium), 1);
    _arrow = new IconView(icons::kExpandMore, 24, theme::kOnBackground);
    row->addWidget(_arrow);
    column->addWidget(_header);
    column->addWidget(body);
    body->hide();
    connect(header, &QPushButton::clicked, this, [this] { setExpanded(!expanded()); });
}

bool ExpansionSection::expanded() const { return !_body->isHidden(); }

void ExpansionSection::setExpanded(bool expanded) {
    _body->setVisible(expanded);
    _arrow->setGlyph(expanded ? icons::kExpandLess : icons::kExpandMore);
}

QLabel* addStatusRow(QVBoxLayout* layout, const QString& label, const QString& objectName) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(makeLabel(label, theme::kBodyMedium), 1);
    QLabel* value = makeLabel(QString(), theme::kBodyMedium.with(theme::kOnBackground));
    value->setObjectName(objectName);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setWordWrap(true);
    row->addWidget(value, 1);
    layout->addLayout(row);
    return value;
}

namespace {

// Keeps the icon and the text of a button in the colour its variant and state call for.
class IconButtonColours final : public QObject {
public:
    IconButtonColours(QPushButton* button, IconView* icon, QLabel* text, ButtonVariant variant)
        : QObject(button), _button(button), _icon(icon), _text(text), _variant(variant) {
        button->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) apply();
        return false;
    }

private:
    void apply() {
        const QColor c = !_button->isEnabled()               ? theme::kTextDisabled
                         : _variant == ButtonVariant::raised ? theme::kOnPrimary
                                                             : theme::kOnBackground;
        _icon->setColor(c);
        styleLabel(_text, theme::kButtonLabel.with(c));
    }

    QPushButton* _button;
    IconView* _icon;
    QLabel* _text;
    ButtonVariant _variant;
};

}  // namespace

QPushButton* makeIconButton(char16_t glyph, const QString& text, ButtonVariant variant) {
    QPushButton* button = makeButton(QString(), variant);
    button->setAccessibleName(text);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);
    row->addStretch(1);
    auto* icon = new IconView(glyph, 18, theme::kOnBackground);
    QLabel* label = makeLabel(text, theme::kButtonLabel);
    label->setObjectName(QStringLiteral("buttonText"));
    // Inside a button a label would take the button's text role, not the colour set for it.
    label->setForegroundRole(QPalette::WindowText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon);
    row->addWidget(label);
    row->addStretch(1);
    new IconButtonColours(button, icon, label, variant);
    button->setMinimumSize(row->sizeHint().width(), 44);
    return button;
}

QLabel* makeHeading(const QString& text) {
    QLabel* heading = makeLabel(text, TextStyle{13, QFont::DemiBold, theme::kSecondary, 1.2});
    heading->setObjectName(QStringLiteral("heading"));
    return heading;
}

}  // namespace zelk::app::config_ui

#include "app/components/theme.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>

namespace zelk::app::ui {

QColor withOpacity(QColor c, double opacity) {
    c.setAlphaF(float(opacity));
    return c;
}

namespace {

// The sRGB transfer function undone, per channel (WCAG 2's definition).
double linearChannel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

double relativeLuminance(const QColor& c) {
    const QColor rgb = c.toRgb();
    return 0.2126 * linearChannel(rgb.redF()) + 0.7152 * linearChannel(rgb.greenF()) + 0.0722 * linearChannel(rgb.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, const QColor& bottom) {
    const QColor t = top.toRgb();
    const QColor b = bottom.toRgb();
    const double a = t.alphaF();
    return QColor::fromRgbF(float(t.redF() * a + b.redF() * (1 - a)), float(t.greenF() * a + b.greenF() * (1 - a)),
                            float(t.blueF() * a + b.blueF() * (1 - a)));
}

QColor textColorOn(const QColor& background) {
    const QColor light = theme::kOnBackground;
    const QColor dark = theme::kSurface;
    return contrastRatio(light, background) >= contrastRatio(dark, background) ? light : dark;
}

QFont TextStyle::font() const {
    QFont f;
    f.setFamilies(theme::textFamilies());
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

namespace theme {

QStringList textFamilies() {
    return {QStringLiteral("Segoe UI"), QStringLiteral("Roboto"), QStringLiteral("DejaVu Sans"),
            QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji")};
}

QStringList monospaceFamilies() {
    return {QStringLiteral("Courier New"), QStringLiteral("Courier"), QStringLiteral("DejaVu Sans Mono")};
}

QString iconFamily() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/zelk/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

std::optional<QColor> messageBackground(MessageKind kind) {
    switch (kind) {
    case MessageKind::plain: return std::nullopt;
    case MessageKind::primary: return kMessageInfo;
    case MessageKind::success: return kMessageSuccess;
    case MessageKind::warning: return kMessageWarning;
    case MessageKind::neutral: return kMessageNeutral;
    case MessageKind::failure: return kMessageFailure;
    }
    return std::nullopt;
}

QColor noticeColor(NoticeImportance importance) {
    switch (importance) {
    case NoticeImportance::critical: return kMessageFailure;
    case NoticeImportance::warning: return kMessageWarning;
    case NoticeImportance::info: break;
    }
    return kMessageInfo;
}

QColor dialogSurface() { return over(kFrostGradientFrom, over(kDialogScrim, over(kDialogBarrier, kBackground))); }

QString css(const QColor& c) {
    const QColor rgb = c.toRgb();
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(rgb.red())
        .arg(rgb.green())
        .arg(rgb.blue())
        .arg(qRound(rgb.alphaF() * 255));
}

void apply(QApplication& app) {
    app.setStyle(makeStyle());
    QPalette p;
    p.setColor(QPalette::Window, kBackground);
    p.setColor(QPalette::WindowText, kOnBackground);
    p.setColor(QPalette::Base, kSurface);
    p.setColor(QPalette::AlternateBase, kBackground);
    p.setColor(QPalette::Text, kOnBackground);
    p.setColor(QPalette::PlaceholderText, kTextHint);
    p.setColor(QPalette::Button, kSurface);
    p.setColor(QPalette::ButtonText, kOnBackground);
    p.setColor(QPalette::BrightText, kError);
    p.setColor(QPalette::Highlight, kOutline);
    p.setColor(QPalette::HighlightedText, kOnBackground);
    p.setColor(QPalette::ToolTipBase, kToolTip);
    p.setColor(QPalette::ToolTipText, kOnBackground);
    p.setColor(QPalette::Link, kPrimary);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, kTextDisabled);
    app.setPalette(p);
    app.setFont(kBodyMedium.font());
    iconFamily();
}

}  // namespace theme

void styleLabel(QLabel* label, const TextStyle& style) {
    label->setFont(style.font());
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, style.color);
    label->setPalette(p);
}

QLabel* makeLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    styleLabel(label, style);
    return label;
}

namespace {

// Painted rather than styled: the outlined border is 1.5 pixels, which style sheets cannot draw.
class ThemedButton final : public QPushButton {
public:
    ThemedButton(const QString& text, ButtonVariant variant, QWidget* parent)
        : QPushButton(text, parent), _variant(variant) {
        setFont(theme::kButtonLabel.font());
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setProperty("variant", int(variant));
    }

    ButtonVariant variant() const { return _variant; }

    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        const int padding = _variant == ButtonVariant::text ? 8 : 16;
        return {std::max(64, fm.horizontalAdvance(text()) + 2 * padding), 40};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        QPainterPath shape;
        shape.addRoundedRect(r, theme::kButtonRadius, theme::kButtonRadius);
        QColor textColor = enabled ? palette().color(QPalette::ButtonText) : theme::kTextDisabled;
        switch (_variant) {
        case ButtonVariant::raised: {
            const QVariant fill = property("zelkFill");
            p.fillPath(shape, !enabled ? theme::kDisabledFill : fill.isValid() ? fill.value<QColor>() : theme::kPrimary);
            if (enabled)
                textColor = property("zelkTextColor").isValid() ? property("zelkTextColor").value<QColor>()
                                                                : theme::kOnPrimary;
            break;
        }
        case ButtonVariant::outlined:
            p.setPen(QPen(enabled ? theme::kPrimary : theme::kDisabledOutline, 1.5));
            p.drawPath(shape);
            break;
        case ButtonVariant::text: break;
        }
        if (enabled && (isDown() || underMouse())) {
            const bool onLight = _variant == ButtonVariant::raised;
            p.fillPath(shape, isDown() ? (onLight ? theme::kInkPressedOnLight : theme::kInkPressed)
                                       : (onLight ? theme::kInkHoverOnLight : theme::kInkHover));
        }
        p.setPen(textColor);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    ButtonVariant _variant;
};

}  // namespace

QPushButton* makeButton(const QString& text, ButtonVariant variant, QWidget* parent) {
    return new ThemedButton(text, variant, parent);
}

void setButtonColors(QPushButton* button, const QColor& fill, const QColor& text) {
    button->setProperty("zelkFill", fill);
    button->setProperty("zelkTextColor", text);
    button->update();
}

ButtonVariant buttonVariant(const QPushButton* button) { return ButtonVariant(button->property("variant").toInt()); }

}  // namespace zelk::app::ui

#pragma once
// The app's one look: a dark theme (the same in light and dark mode) on Qt's Fusion style. Every
// colour, text style and size the screens share is named here; widgets never spell a colour of
// their own when the theme has one.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
class QWidget;

namespace zelk::app::ui {

// A colour with the alpha of a fraction (white at 70 % is withOpacity(white, 0.70)).
QColor withOpacity(QColor c, double opacity);

struct TextStyle {
    int pixelSize;
    QFont::Weight weight;
    QColor color;
    double letterSpacing = 0;

    TextStyle with(QColor c) const { return {pixelSize, weight, c, letterSpacing}; }
    TextStyle spaced(double spacing) const { return {pixelSize, weight, color, spacing}; }
    TextStyle weighted(QFont::Weight w) const { return {pixelSize, w, color, letterSpacing}; }
    QFont font() const;
};

namespace theme {

inline const QColor kBackground{0x05, 0x06, 0x08};
inline const QColor kSurface{0x0B, 0x0D, 0x12};
inline const QColor kPrimary{Qt::white};
inline const QColor kOnPrimary{Qt::black};
inline const QColor kOnBackground{Qt::white};
inline const QColor kSecondary = withOpacity(Qt::white, 0.70);
inline const QColor kError{0xCF, 0x66, 0x79};

// Backgrounds of the message bar that the screens name.
inline const QColor kMessageDefault{0xE4, 0xE5, 0xE7};
inline const QColor kMessageFailure{0xF4, 0x43, 0x36};  // red
inline const QColor kMessageSuccess{0x4C, 0xAF, 0x50};  // green
inline const QColor kMessageWarning{0xFF, 0x98, 0x00};  // orange
inline const QColor kMessageNeutral{0x9E, 0x9E, 0x9E};  // grey

// Text styles.
inline const TextStyle kDisplayLarge{32, QFont::Bold, Qt::white};
inline const TextStyle kDisplayMedium{24, QFont::DemiBold, Qt::white};
inline const TextStyle kTitleMedium{16, QFont::Medium, Qt::white};
inline const TextStyle kBodyLarge{16, QFont::Normal, withOpacity(Qt::white, 0.70)};
inline const TextStyle kBodyMedium{14, QFont::Normal, withOpacity(Qt::white, 0.70)};
inline const TextStyle kBodySmall{12, QFont::Normal, withOpacity(Qt::white, 0.54)};
inline const TextStyle kAppBarTitle{20, QFont::DemiBold, Qt::white};
inline const TextStyle kButtonLabel{14, QFont::Medium, Qt::white, 0.4};
// The "ZELK" word mark of the start gate and the main screen.
inline const TextStyle kLogo = TextStyle{32, QFont::Light, Qt::white, 8};

// Frosted surfaces: backdrop blur, diagonal white gradient and a thin white border.
inline constexpr double kFrostBlurSigma = 12;
inline constexpr double kFrostGradientFrom = 0.06;
inline constexpr double kFrostGradientTo = 0.02;
inline constexpr double kFrostBorderOpacity = 0.18;

inline constexpr int kButtonRadius = 12;
inline constexpr int kAppBarHeight = 56;

// The text families, first found wins: the system's UI font on Windows, then the families this
// machine's build and tests use.
QStringList textFamilies();
QStringList monospaceFamilies();
// The family of the built-in icon font; loads it on first use.
QString iconFamily();

// Fusion, the dark palette, the text font and the button variants, for the whole application.
void apply(QApplication& app);

}  // namespace theme

// Sets a label's font and colour from a style; its text stays plain text.
void styleLabel(QLabel* label, const TextStyle& style);
QLabel* makeLabel(const QString& text, const TextStyle& style, QWidget* parent = nullptr);

// Buttons in the theme's three variants: raised (white, black text), outlined (white 1.5-pixel
// border) and text (no frame).
enum class ButtonVariant { raised, outlined, text };
QPushButton* makeButton(const QString& text, ButtonVariant variant, QWidget* parent = nullptr);
ButtonVariant buttonVariant(const QPushButton* button);
// A raised button in colours of its own (the error screen's red "Exit").
void setButtonColors(QPushButton* button, const QColor& fill, const QColor& text);

}  // namespace zelk::app::ui

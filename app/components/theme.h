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
class QStyle;
class QWidget;

namespace zelk::app::ui {

// A colour with the alpha of a fraction (white at 70 % is withOpacity(white, 0.70)).
QColor withOpacity(QColor c, double opacity);

// WCAG 2 relative luminance of a colour's sRGB value (its alpha is not looked at), 0 to 1.
double relativeLuminance(const QColor& c);
// WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// The text colour for a background: white or the theme's dark surface colour, whichever has the
// higher contrast with it.
QColor textColorOn(const QColor& background);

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

// Backgrounds of the message bar that the screens name. Its text takes whichever of white and
// the dark surface colour contrasts more with the background (textColorOn).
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
// What a dialog lays over the window beneath it, so its edges stand apart from the cards there.
inline const QColor kDialogBarrier = withOpacity(Qt::black, 0.54);
// The brightest a dialog's blurred backdrop may be (relative luminance): white text at 54 %
// over it, with the frost gradient on top, keeps a contrast of at least 4.5:1 whatever lies
// beneath the dialog.
inline constexpr double kDialogBackdropMaxLuminance = 0.026;

// Scroll bars: a thin rounded thumb without arrows or track, laid over the right (or bottom)
// edge of the content instead of taking room beside it, so a page's margins stay the same on
// both sides whether it scrolls or not; a text field keeps the bar's room beside its text.
inline constexpr int kScrollBarExtent = 10;
inline constexpr int kScrollBarThumb = 6;

inline constexpr int kButtonRadius = 12;
inline constexpr int kAppBarHeight = 56;

// The text families, first found wins: the system's UI font on Windows, then the families this
// machine's build and tests use.
QStringList textFamilies();
QStringList monospaceFamilies();
// The family of the built-in icon font; loads it on first use.
QString iconFamily();

// Fusion with the theme's scroll bars, the dark palette, the text font and the button variants,
// for the whole application.
void apply(QApplication& app);
// Fusion with the theme's scroll bars; the application's style after apply().
QStyle* makeStyle();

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

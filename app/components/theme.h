#pragma once
// The app's one look: a dark theme (the same in light and dark mode) on Qt's Fusion style. Every
// colour, text style and size of the screens is named here by its role; widgets never spell a
// colour of their own.

#include <optional>

#include <QColor>
#include <QFont>
#include <QString>

#include "app/models/message_kind.h"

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
// `top` painted over the opaque `bottom` (source over): the opaque colour the eye sees.
QColor over(const QColor& top, const QColor& bottom);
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

// Surfaces.
inline const QColor kBackground{0x05, 0x06, 0x08};
inline const QColor kSurface{0x0B, 0x0D, 0x12};
// A drop-down list that opens over a form.
inline const QColor kPopupSurface{0x1B, 0x1E, 0x25};
inline const QColor kToolTip{0x61, 0x61, 0x61};

// The filled colour of controls, and text and icons on it.
inline const QColor kPrimary{Qt::white};
inline const QColor kOnPrimary{Qt::black};

// Text and icons on the dark surfaces, by emphasis.
inline const QColor kOnBackground{Qt::white};
// Long text read line by line: log messages, command output.
inline const QColor kTextHigh = withOpacity(Qt::white, 0.87);
// The message of a notification banner, on its colour.
inline const QColor kTextOnNotice = withOpacity(Qt::white, 0.85);
// Captions and secondary text.
inline const QColor kSecondary = withOpacity(Qt::white, 0.70);
// Placeholders, times, small print.
inline const QColor kTextHint = withOpacity(Qt::white, 0.54);
// Disabled text and icons; the faint placeholder of a filled field.
inline const QColor kTextDisabled = withOpacity(Qt::white, 0.38);

// Ink laid over a control under the pointer, pressed or chosen: white on the dark surfaces,
// black on white ones.
inline const QColor kInkHover = withOpacity(Qt::white, 0.06);
// A row of a long list under the pointer.
inline const QColor kInkRowHover = withOpacity(Qt::white, 0.04);
inline const QColor kInkPressed = withOpacity(Qt::white, 0.12);
// The chosen row of a menu.
inline const QColor kInkSelected = withOpacity(Qt::white, 0.10);
// A chosen tab or chip: at 3:1 or more against the dark page its unchosen neighbours show, so the
// choice reads without colour vision; white text on it keeps 4.5:1.
inline const QColor kInkChosen = withOpacity(Qt::white, 0.40);
inline const QColor kInkHoverOnLight = withOpacity(Qt::black, 0.06);
inline const QColor kInkPressedOnLight = withOpacity(Qt::black, 0.12);
// Behind a control that has the keyboard's focus.
inline const QColor kFocusRing = withOpacity(Qt::white, 0.12);

// Lines and quiet fills on the dark surfaces.
// Dividers between rows, the outline of a banner or a popup.
inline const QColor kHairline = withOpacity(Qt::white, 0.12);
// A divider inside a card.
inline const QColor kHairlineQuiet = withOpacity(Qt::white, 0.10);
// A field's or an idle chip's outline; selected text.
inline const QColor kOutline = withOpacity(Qt::white, 0.24);
// The outline of an idle toggle button.
inline const QColor kOutlineStrong = withOpacity(Qt::white, 0.60);
inline const QColor kBadgeOutline = withOpacity(Qt::white, 0.30);
// A framed box of values (the signed-in account).
inline const QColor kBoxOutline = withOpacity(Qt::white, 0.18);
inline const QColor kBoxFill = withOpacity(Qt::white, 0.08);
// A filled text field, its underline at rest.
inline const QColor kFieldFill = withOpacity(Qt::white, 0.06);
inline const QColor kFieldUnderline = withOpacity(Qt::white, 0.42);
// A drop-down field of the server selector.
inline const QColor kDropdownFill = withOpacity(Qt::white, 0.04);
inline const QColor kDropdownFillDisabled = withOpacity(Qt::white, 0.02);
// A disabled button's fill or outline.
inline const QColor kDisabledFill = withOpacity(Qt::white, 0.12);
inline const QColor kDisabledOutline = withOpacity(Qt::white, 0.12);
// Quiet icons beside figures (the statistics' arrows).
inline const QColor kIconQuiet = withOpacity(Qt::white, 0.60);

// Progress: a bar's moving part and its track; the start gate's bar.
inline const QColor kProgress = withOpacity(Qt::white, 0.60);
inline const QColor kProgressTrack = withOpacity(Qt::white, 0.08);
inline const QColor kStartProgress = withOpacity(Qt::white, 0.85);
inline const QColor kStartProgressTrack = withOpacity(Qt::white, 0.15);

// Switches, in the buttons' terms: on is filled with the primary colour and its thumb takes the
// colour on primary (as a raised button); off is outlined, its thumb in the outline's colour (as
// an outlined button). Disabled, both go quiet.
inline const QColor kSwitchTrackOn = kPrimary;
inline const QColor kSwitchThumbOn = kOnPrimary;
inline const QColor kSwitchOutlineOff = kOutlineStrong;
inline const QColor kSwitchThumbOff = kOutlineStrong;
inline const QColor kSwitchTrackDisabled = withOpacity(Qt::white, 0.12);
inline const QColor kSwitchThumbDisabled = withOpacity(Qt::white, 0.38);

// State colours: what went well or wrong.
// Errors on the dark surfaces: a field's check, the sign-in error, the "Sign out" button.
inline const QColor kError{0xCF, 0x66, 0x79};
inline const QColor kFailure{0xF4, 0x43, 0x36};  // red: a failure, a missing file, the unread dot
// A button that ends things after a failure (the error screen's "Exit"): a deeper red that keeps
// white text at 4.5:1.
inline const QColor kFailureButton{0xC6, 0x28, 0x28};
inline const QColor kSuccess{0x4C, 0xAF, 0x50};  // green
inline const QColor kWarning{0xFF, 0x98, 0x00};  // orange
// The error screen is light: its background, its text and the text of its file rows.
inline const QColor kAlertBackground{0xFF, 0xEB, 0xEE};
inline const QColor kTextOnLight{0, 0, 0, 0xDD};
// Small print on the light screen: a grey that keeps 4.5:1 on its background.
inline const QColor kTextOnLightQuiet{0x61, 0x61, 0x61};
inline const QColor kFailureText{0xB7, 0x1C, 0x1C};
inline const QColor kSuccessText{0x1B, 0x5E, 0x20};
// The log levels, light shades for the dark theme (info is kPrimary).
inline const QColor kLogError{0xE5, 0x73, 0x73};
inline const QColor kLogWarning{0xFF, 0xB7, 0x4D};
inline const QColor kLogDebug{0xBD, 0xBD, 0xBD};
inline const QColor kLogTrace{0x9E, 0x9E, 0x9E};

// The messages' one family: deep, muted tones of the same weight, one per meaning, that white
// text reads on at 4.5:1 or more. The message bar, the toasts and the notification banner all
// take their colour from here; the notifications of the maker's web API bring three of them (dark
// red, dark amber, slate blue). The bar's text takes whichever of white and the dark surface
// colour contrasts more with its background (textColorOn), which is white for every member.
inline const QColor kMessageDefault{0x2A, 0x2E, 0x36};  // a raised dark surface: plain messages
inline const QColor kMessageFailure{0x8B, 0x2F, 0x2F};  // "on red": dark red
inline const QColor kMessageWarning{0x8A, 0x6A, 0x2F};  // "on orange": dark amber
inline const QColor kMessageSuccess{0x2E, 0x6B, 0x45};  // "on green": dark green
inline const QColor kMessageNeutral{0x4A, 0x4E, 0x57};  // "on grey": slate grey
inline const QColor kMessageInfo{0x2F, 0x50, 0x68};     // slate blue: news, the app's own colour
// The message bar's background of a kind; none for plain (the bar's default).
std::optional<QColor> messageBackground(MessageKind kind);

// A notification's colour by its importance, for its banner and its toast: dark red, dark amber,
// slate blue.
QColor noticeColor(NoticeImportance importance);

// A colour as a style sheet writes it: "rgba(r, g, b, a)" with a from 0 to 255.
QString css(const QColor& c);

// Text styles.
inline const TextStyle kDisplayLarge{32, QFont::Bold, kOnBackground};
inline const TextStyle kDisplayMedium{24, QFont::DemiBold, kOnBackground};
inline const TextStyle kTitleMedium{16, QFont::Medium, kOnBackground};
inline const TextStyle kBodyLarge{16, QFont::Normal, kSecondary};
inline const TextStyle kBodyMedium{14, QFont::Normal, kSecondary};
inline const TextStyle kBodySmall{12, QFont::Normal, kTextHint};
inline const TextStyle kAppBarTitle{20, QFont::DemiBold, kOnBackground};
inline const TextStyle kButtonLabel{14, QFont::Medium, kOnBackground, 0.4};
// The "ZELK" word mark of the start gate and the main screen.
inline const TextStyle kLogo = TextStyle{32, QFont::Light, kOnBackground, 8};

// Frosted surfaces: backdrop blur, diagonal white gradient and a thin white border (also the
// border of a menu).
inline constexpr double kFrostBlurSigma = 12;
inline const QColor kFrostGradientFrom = withOpacity(Qt::white, 0.06);
inline const QColor kFrostGradientTo = withOpacity(Qt::white, 0.02);
inline const QColor kFrostBorder = withOpacity(Qt::white, 0.18);
// What a dialog lays over the window beneath it, so its edges stand apart from the cards there.
inline const QColor kDialogBarrier = withOpacity(Qt::black, 0.54);
// The brightest a dialog's blurred backdrop may be (relative luminance): white text at 54 %
// over it, with the frost gradient on top, keeps a contrast of at least 4.5:1 whatever lies
// beneath the dialog.
inline constexpr double kDialogBackdropMaxLuminance = 0.026;
// Laid over a dialog's blurred backdrop: the frost keeps a trace of what lies beneath, but a
// bright control there (the white DISCONNECT button) no longer shows through as a shape behind
// the dialog's text and fields.
inline const QColor kDialogScrim = withOpacity(kSurface, 0.82);
// What a dialog's surface comes to over the plain page (the page dimmed by the barrier, the
// scrim, the frost's brighter end): the ground the contrast of a dialog's texts is taken on.
QColor dialogSurface();

// Scroll bars: a thin rounded thumb without arrows or track, laid over the right (or bottom)
// edge of the content instead of taking room beside it, so a page's margins stay the same on
// both sides whether it scrolls or not; a text field keeps the bar's room beside its text.
inline constexpr int kScrollBarExtent = 10;
inline constexpr int kScrollBarThumb = 6;

inline constexpr int kButtonRadius = 12;
inline constexpr int kAppBarHeight = 56;
// The space between the window's sides and a page's content, on every page, in the full
// 420-pixel window; a narrower window narrows it in proportion, to no less than the narrowest.
inline constexpr int kPageMargin = 24;
inline constexpr int kPageMarginNarrowest = 16;
inline constexpr int kFullWindowWidth = 420;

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

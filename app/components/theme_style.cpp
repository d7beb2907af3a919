// The application's style: Fusion, with scroll bars of the theme's own. Desktop scroll bars
// (arrow buttons, a sunken track, a bar that takes its width from the content) do not belong
// on the dark pages; these are a thin rounded thumb over the content's edge (beside it in text
// fields).

#include <algorithm>

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTextEdit>

#include "app/components/theme.h"

namespace zelk::app::ui::theme {
namespace {

constexpr int kThumbInset = 2;
constexpr int kThumbMinLength = 24;

// Whether the scroll area a scroll bar belongs to edits or shows text.
bool holdsText(const QWidget* bar) {
    for (const QWidget* w = bar; w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(w) != nullptr)
            return qobject_cast<const QPlainTextEdit*>(w) != nullptr || qobject_cast<const QTextEdit*>(w) != nullptr;
    }
    return false;
}

class ThemeStyle final : public QProxyStyle {
public:
    ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        switch (metric) {
        case PM_ScrollBarExtent: return kScrollBarExtent;
        // A scroll area whose bars overlap the viewport by their whole width leaves the
        // viewport its full size and lays the bars over it. Text editors keep the bar's room
        // beside the text, so no character ever lies under the thumb.
        case PM_ScrollView_ScrollBarOverlap: return holdsText(widget) ? 0 : kScrollBarExtent;
        case PM_ScrollBarSliderMin: return kThumbMinLength;
        default: return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        if (control != CC_ScrollBar) return QProxyStyle::subControlRect(control, option, sub, widget);
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (bar == nullptr) return {};
        // The whole bar is the groove: there are no arrow buttons.
        const QRect groove = bar->rect;
        const QRect slider = _slider(*bar);
        const bool horizontal = bar->orientation == Qt::Horizontal;
        switch (sub) {
        case SC_ScrollBarGroove: return groove;
        case SC_ScrollBarSlider: return slider;
        case SC_ScrollBarSubPage:
            return horizontal ? QRect(groove.topLeft(), QPoint(slider.left() - 1, groove.bottom()))
                              : QRect(groove.topLeft(), QPoint(groove.right(), slider.top() - 1));
        case SC_ScrollBarAddPage:
            return horizontal ? QRect(QPoint(slider.right() + 1, groove.top()), groove.bottomRight())
                              : QRect(QPoint(groove.left(), slider.bottom() + 1), groove.bottomRight());
        default: return {};
        }
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Where two bars meet there is nothing to fill: the bars have no track.
        if (element == PE_PanelScrollAreaCorner) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        if (control != CC_ScrollBar) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (bar == nullptr || bar->maximum <= bar->minimum) return;
        const QRect slider = _slider(*bar);
        const bool pressed = (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & State_Sunken);
        const bool hovered = (bar->state & State_MouseOver) != 0;
        // A little thicker under the pointer, where it can be dragged.
        const double thickness = kScrollBarThumb + ((pressed || hovered) ? 2 : 0);
        const double opacity = !(bar->state & State_Enabled) ? 0.15 : pressed ? 0.60 : hovered ? 0.45 : 0.30;
        QRectF thumb;
        if (bar->orientation == Qt::Horizontal) {
            thumb = QRectF(slider.left() + kThumbInset, bar->rect.bottom() + 1 - kThumbInset - thickness,
                           slider.width() - 2 * kThumbInset, thickness);
        } else {
            thumb = QRectF(bar->rect.right() + 1 - kThumbInset - thickness, slider.top() + kThumbInset, thickness,
                           slider.height() - 2 * kThumbInset);
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(bar->palette.color(QPalette::WindowText), opacity));
        painter->drawRoundedRect(thumb, thickness / 2, thickness / 2);
        painter->restore();
    }

private:
    // The thumb's share of the bar is the page's share of the content.
    QRect _slider(const QStyleOptionSlider& bar) const {
        const bool horizontal = bar.orientation == Qt::Horizontal;
        const int length = horizontal ? bar.rect.width() : bar.rect.height();
        const qint64 range = qint64(bar.maximum) - bar.minimum;
        int thumb = length;
        if (range > 0 && bar.pageStep > 0) thumb = int(qint64(bar.pageStep) * length / (range + bar.pageStep));
        thumb = std::clamp(thumb, std::min(length, kThumbMinLength), std::max(length, 0));
        const int start = sliderPositionFromValue(bar.minimum, bar.maximum, bar.sliderPosition, length - thumb,
                                                  bar.upsideDown);
        return horizontal ? QRect(bar.rect.x() + start, bar.rect.y(), thumb, bar.rect.height())
                          : QRect(bar.rect.x(), bar.rect.y() + start, bar.rect.width(), thumb);
    }
};

}  // namespace

QStyle* makeStyle() { return new ThemeStyle; }

}  // namespace zelk::app::ui::theme

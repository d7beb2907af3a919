#include "app/components/page_layout.h"

#include <algorithm>

#include <QEvent>
#include <QLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/app_bar.h"

namespace zelk::app::ui {
namespace {

// Sets the side margins of a layout from the width of the widget it watches.
class PageWidthFollower final : public QObject {
public:
    PageWidthFollower(QWidget* widget, QLayout* layout) : QObject(widget), _widget(widget), _layout(layout) {
        widget->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _widget && event->type() == QEvent::Resize) apply();
        return false;
    }

private:
    void apply() {
        const int side = pageMarginFor(_widget->width());
        QMargins m = _layout->contentsMargins();
        if (m.left() == side && m.right() == side) return;
        m.setLeft(side);
        m.setRight(side);
        _layout->setContentsMargins(m);
    }

    QWidget* _widget;
    QLayout* _layout;
};

}  // namespace

int pageMarginFor(int width) {
    // Before the first layout a widget has no width of its own yet: the full margin.
    if (width <= 0) return theme::kPageMargin;
    return std::clamp(width * theme::kPageMargin / theme::kFullWindowWidth, theme::kPageMarginNarrowest, theme::kPageMargin);
}

void followPageWidth(QWidget* widget, QLayout* layout) { new PageWidthFollower(widget, layout); }

PageFrame makePageFrame(QWidget* page, const QString& title) {
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new AppBar(title);
    bar->addBackButton();
    column->addWidget(bar);
    return {bar, column};
}

ScrollingPage makeScrollingPage(const PageFrame& frame, int spacing, int top, int bottom) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(pageMargins(top, bottom));
    column->setSpacing(spacing);
    scroll->setWidget(content);
    followPageWidth(scroll->viewport(), column);
    frame.column->addWidget(scroll, 1);
    return {scroll, content, column};
}

}  // namespace zelk::app::ui

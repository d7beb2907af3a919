#include "app/components/page_layout.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/app_bar.h"

namespace zelk::app::ui {

ScrollingPage makeScrollingPage(QWidget* page, AppBar* bar, int spacing, int top, int bottom) {
    auto* frame = new QVBoxLayout(page);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addWidget(bar);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(pageMargins(top, bottom));
    column->setSpacing(spacing);
    scroll->setWidget(content);
    frame->addWidget(scroll, 1);
    return {scroll, content, column};
}

}  // namespace zelk::app::ui

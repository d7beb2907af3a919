#include "app/components/page_layout.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/app_bar.h"

namespace zelk::app::ui {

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
    frame.column->addWidget(scroll, 1);
    return {scroll, content, column};
}

}  // namespace zelk::app::ui

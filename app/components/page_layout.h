#pragma once
// The frame of a full page of the window: the app bar over a column that scrolls when it is
// taller than the window. Every page keeps the same margin at both sides, so headings, cards
// and rows line up from one screen to the next.

#include <QMargins>

#include "app/components/theme.h"

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace zelk::app::ui {

class AppBar;

// A column of content with the page margin at both sides and `top` and `bottom` above and
// below it.
inline QMargins pageMargins(int top, int bottom) { return {theme::kPageMargin, top, theme::kPageMargin, bottom}; }

struct ScrollingPage {
    QScrollArea* scroll;
    QWidget* content;
    QVBoxLayout* column;
};

// Lays `page` out as `bar` over a column that scrolls vertically, `spacing` between its rows,
// `top` and `bottom` of room above and below it; the caller fills the column.
ScrollingPage makeScrollingPage(QWidget* page, AppBar* bar, int spacing, int top, int bottom);

}  // namespace zelk::app::ui

#pragma once
// The frame of a full page of the window: the app bar over a column that scrolls when it is
// taller than the window. Every page keeps the same margin at both sides, so headings, cards
// and rows line up from one screen to the next; a narrower window (the runner shrinks it to fit
// a small screen) narrows the margin with it.

#include <QMargins>
#include <QString>

#include "app/components/theme.h"

class QLayout;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace zelk::app::ui {

class AppBar;

// A column of content with the page margin at both sides and `top` and `bottom` above and
// below it.
inline QMargins pageMargins(int top, int bottom) { return {theme::kPageMargin, top, theme::kPageMargin, bottom}; }

// The side margin of a page `width` pixels wide: theme::kPageMargin across the full 420-pixel
// window, in proportion below it, and never under theme::kPageMarginNarrowest (the runner's
// smallest window, 286 pixels wide, gets 16).
int pageMarginFor(int width);
// Keeps the side margins of `layout` at pageMarginFor(`widget`'s width) whenever `widget` is
// resized.
void followPageWidth(QWidget* widget, QLayout* layout);

// The frame every full page starts from: `page` paints its own background and stacks, without
// margins, the app bar titled `title` (its back button in place) over what the caller adds to
// `column`, the bar's actions first.
struct PageFrame {
    AppBar* bar;
    QVBoxLayout* column;
};

PageFrame makePageFrame(QWidget* page, const QString& title);

struct ScrollingPage {
    QScrollArea* scroll;
    QWidget* content;
    QVBoxLayout* column;
};

// Fills the rest of `frame` with a column that scrolls vertically, `spacing` between its rows,
// `top` and `bottom` of room above and below it; the caller fills the column.
ScrollingPage makeScrollingPage(const PageFrame& frame, int spacing, int top, int bottom);

}  // namespace zelk::app::ui

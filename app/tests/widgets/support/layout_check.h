#pragma once
// What a window shows cut off or covered: widgets that run past the window or past the widget
// they sit in, one-line texts wider than their room, and widgets that lie under an overlay's
// bar. Scrolling columns may run past their viewport's bottom (they scroll), never its sides.

#include <QStringList>
#include <QWidget>

namespace zelk::app::test {

// Each shown descendant of `window` that is cut off, as "objectName (class): why"; empty when
// everything lies where it can be seen whole.
QStringList layoutFaults(QWidget* window);

// `w` lies inside the viewport of the scroll area it sits in (when it sits in one), seen
// without scrolling from where the column is now.
bool inViewport(const QWidget* w);

// `w`, less `inset` on each side, and `cover` overlap on screen (both shown).
bool covers(const QWidget* cover, const QWidget* w, QMargins inset = {});

}  // namespace zelk::app::test

#include "app/tests/widgets/support/layout_check.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>

namespace zelk::app::test {
namespace {

// Room a button keeps between its text and its outline (the theme's smallest padding).
constexpr int kButtonTextPadding = 8;

QString nameOf(const QWidget* w) {
    const QString name = w->objectName().isEmpty() ? QStringLiteral("<unnamed>") : w->objectName();
    return name + QStringLiteral(" (") + QString::fromLatin1(w->metaObject()->className()) + u')';
}

QString rectText(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The scroll area whose viewport `p` is, or null.
const QAbstractScrollArea* scrollAreaOfViewport(const QWidget* p) {
    const auto* area = p != nullptr ? qobject_cast<const QAbstractScrollArea*>(p->parentWidget()) : nullptr;
    return area != nullptr && area->viewport() == p ? area : nullptr;
}

int widestLine(const QFontMetrics& fm, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(u'\n')) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

// The one-line text of a label or button that is wider than its room, or "".
QString cutText(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        const QString text = label->text();
        if (text.isEmpty() || label->wordWrap()) return {};
        if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
            return {};
        const int room = label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
        const int needed = widestLine(label->fontMetrics(), text);
        if (needed > room) return QStringLiteral("text \"%1\" needs %2 px, has %3").arg(text).arg(needed).arg(room);
        return {};
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
        const QString text = button->text();
        if (text.isEmpty()) return {};
        int needed = widestLine(button->fontMetrics(), text) + 2 * kButtonTextPadding;
        if (!button->icon().isNull()) needed += button->iconSize().width() + 4;
        if (needed > button->width())
            return QStringLiteral("text \"%1\" needs %2 px, has %3").arg(text).arg(needed).arg(button->width());
    }
    return {};
}

}  // namespace

QStringList layoutFaults(QWidget* window) {
    QStringList faults;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->isWindow()) continue;
        const QWidget* parent = w->parentWidget();
        const QRect g = w->geometry();
        if (scrollAreaOfViewport(parent) != nullptr) {
            // A scrolling column: as wide as its viewport at most; its height scrolls.
            if (g.left() < 0 || g.right() > parent->rect().right())
                faults << nameOf(w) + QStringLiteral(": %1 runs past the sides of its viewport (%2 wide)")
                                          .arg(rectText(g))
                                          .arg(parent->width());
        } else if (!parent->rect().contains(g)) {
            faults << nameOf(w) + QStringLiteral(": %1 runs past %2 (%3)")
                                      .arg(rectText(g), nameOf(parent), rectText(parent->rect()));
        }
        if (const QString cut = cutText(w); !cut.isEmpty()) faults << nameOf(w) + QStringLiteral(": ") + cut;
    }
    return faults;
}

bool inViewport(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (scrollAreaOfViewport(p) == nullptr) continue;
        const QRect r(w->mapTo(p, QPoint(0, 0)), w->size());
        return p->rect().contains(r);
    }
    return true;
}

bool covers(const QWidget* cover, const QWidget* w, QMargins inset) {
    if (!cover->isVisible() || !w->isVisible()) return false;
    const QWidget* window = w->window();
    const QRect a(cover->mapTo(window, QPoint(0, 0)), cover->size());
    const QRect b = QRect(w->mapTo(window, QPoint(0, 0)), w->size()).marginsRemoved(inset);
    return a.intersects(b);
}

}  // namespace zelk::app::test

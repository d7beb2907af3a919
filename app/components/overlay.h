#pragma once
// The overlay of a window: dialogs, drop-down menus and the message bar are children of the
// app's root widget stacked above its pages, never top-level windows, so a grab() of the window
// shows them and they stay inside it wherever it is.
//
// An entry with a barrier covers the whole root with a transparent layer; a press on the layer
// (outside the entry's content) calls the entry's barrier action, which closes what the entry's
// owner says it closes, or nothing.

#include <functional>

#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace zelk::app::ui {

class OverlayEntry;

class OverlayHost : public QObject {
    Q_OBJECT
public:
    // The host of the root `w` belongs to: the nearest ancestor marked with markRoot(), else the
    // top-level window. Made at first use.
    static OverlayHost* of(QWidget* w);
    // Marks the widget that overlays cover (the app's root inside the runner's window).
    static void markRoot(QWidget* root);

    QWidget* root() const { return _root; }

    // Places `content` in a new entry above every other; the entry owns it. `place` positions the
    // content whenever the root changes size (default: centred at its size hint).
    struct Options {
        bool barrier = true;
        QColor barrierColor = Qt::transparent;
        std::function<void()> onBarrierTap;
        std::function<void(QWidget* content, const QRect& root)> place;
    };
    OverlayEntry* insert(QWidget* content, Options options);

    // Open entries, bottom first.
    QList<OverlayEntry*> entries() const;

    // A child of the root that stays above the pages and below every entry (the message bar).
    void setFloor(QWidget* floor);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit OverlayHost(QWidget* root);
    void _restack();

    QWidget* _root;
    QList<QPointer<OverlayEntry>> _entries;
    QPointer<QWidget> _floor;

    friend class OverlayEntry;
};

class OverlayEntry : public QWidget {
    Q_OBJECT
public:
    QWidget* content() const { return _content; }
    // Removes the entry and deletes it with its content (later, from the event loop).
    void remove();
    // Lays the content out again (its size may have changed).
    void relayout();

signals:
    void removed();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    OverlayEntry(OverlayHost* host, QWidget* content, OverlayHost::Options options);

    OverlayHost* _host;
    QWidget* _content;
    OverlayHost::Options _options;
    bool _removed = false;

    friend class OverlayHost;
};

}  // namespace zelk::app::ui

#include "app/components/overlay.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

namespace zelk::app::ui {
namespace {

constexpr char kRootProperty[] = "zelkOverlayRoot";
constexpr char kHostName[] = "zelkOverlayHost";

void placeCentred(QWidget* content, const QRect& root) {
    QSize size = content->sizeHint().boundedTo(root.size());
    if (content->hasHeightForWidth()) size.setHeight(std::min(root.height(), content->heightForWidth(size.width())));
    content->setGeometry(QRect(QPoint(0, 0), size).translated(root.center() - QRect(QPoint(0, 0), size).center()));
}

}  // namespace

void OverlayHost::markRoot(QWidget* root) { root->setProperty(kRootProperty, true); }

OverlayHost* OverlayHost::of(QWidget* w) {
    QWidget* root = w;
    for (QWidget* p = w; p; p = p->parentWidget()) {
        root = p;
        if (p->property(kRootProperty).toBool()) break;
    }
    if (auto* host = root->findChild<OverlayHost*>(QString::fromLatin1(kHostName), Qt::FindDirectChildrenOnly)) return host;
    return new OverlayHost(root);
}

OverlayHost::OverlayHost(QWidget* root) : QObject(root), _root(root) {
    setObjectName(QString::fromLatin1(kHostName));
    root->installEventFilter(this);
}

QList<OverlayEntry*> OverlayHost::entries() const {
    QList<OverlayEntry*> out;
    for (const auto& e : _entries)
        if (e && !e->_removed) out.append(e);
    return out;
}

OverlayEntry* OverlayHost::insert(QWidget* content, Options options) {
    if (!options.place) options.place = placeCentred;
    auto* entry = new OverlayEntry(this, content, std::move(options));
    _entries.append(entry);
    entry->relayout();
    entry->show();
    _restack();
    return entry;
}

void OverlayHost::setFloor(QWidget* floor) {
    _floor = floor;
    _restack();
}

void OverlayHost::_restack() {
    _entries.removeIf([](const QPointer<OverlayEntry>& e) { return !e || e->_removed; });
    if (_floor) _floor->raise();
    for (const auto& e : _entries) e->raise();
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _root && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        for (const auto& e : _entries)
            if (e) e->relayout();
    }
    if (watched == _root && event->type() == QEvent::ChildAdded) {
        // A page added later must not cover the overlay.
        QMetaObject::invokeMethod(this, &OverlayHost::_restack, Qt::QueuedConnection);
    }
    return false;
}

OverlayEntry::OverlayEntry(OverlayHost* host, QWidget* content, OverlayHost::Options options)
    : QWidget(host->root()), _host(host), _content(content), _options(std::move(options)) {
    setObjectName(QStringLiteral("overlayEntry"));
    content->setParent(this);
    content->show();
    if (!_options.barrier) setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void OverlayEntry::relayout() {
    const QRect root = _host->root()->rect();
    if (_options.barrier) {
        setGeometry(root);
        _options.place(_content, root);
    } else {
        // Without a barrier the entry is just as large as its content, so presses elsewhere reach
        // the page beneath.
        _options.place(_content, root);
        setGeometry(_content->geometry());
        _content->move(0, 0);
    }
}

void OverlayEntry::remove() {
    if (_removed) return;
    _removed = true;
    hide();
    emit removed();
    deleteLater();
}

bool OverlayEntry::event(QEvent* event) {
    // The content's size hint changed (a dialog that gained a row): place it again, or it keeps
    // its old size and squeezes what it holds.
    if (event->type() == QEvent::LayoutRequest && !_removed) relayout();
    return QWidget::event(event);
}

void OverlayEntry::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (_options.barrier && !_content->geometry().contains(event->position().toPoint()) && _options.onBarrierTap)
        _options.onBarrierTap();
}

void OverlayEntry::paintEvent(QPaintEvent*) {
    if (_options.barrierColor.alpha() == 0) return;
    QPainter p(this);
    p.fillRect(rect(), _options.barrierColor);
}

}  // namespace zelk::app::ui

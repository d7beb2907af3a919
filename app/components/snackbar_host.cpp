#include "app/components/snackbar_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/components/overlay.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

std::chrono::milliseconds g_defaultDuration = SnackbarHost::kDefaultDuration;

}  // namespace

void SnackbarHost::setDefaultDuration(std::chrono::milliseconds d) { g_defaultDuration = d; }

SnackbarHost* SnackbarHost::of(QWidget* context) {
    QWidget* root = OverlayHost::of(context)->root();
    if (auto* bar = root->findChild<SnackbarHost*>(QStringLiteral("snackbar"), Qt::FindDirectChildrenOnly)) return bar;
    return new SnackbarHost(root);
}

SnackbarHost::SnackbarHost(QWidget* root) : QWidget(root), _root(root) {
    setObjectName(QStringLiteral("snackbar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(8);
    _text = makeLabel(QString(), TextStyle{14, QFont::Normal, theme::kSurface});
    _text->setObjectName(QStringLiteral("snackbarText"));
    _text->setWordWrap(true);
    _text->setMinimumHeight(36);
    row->addWidget(_text, 1);
    _action = makeButton(QString(), ButtonVariant::text, this);
    _action->setObjectName(QStringLiteral("snackbarAction"));
    row->addWidget(_action);
    connect(_action, &QPushButton::clicked, this, [this] {
        if (!_current) return;
        auto action = _current->onAction;
        hideCurrent();
        if (action) action();
    });
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &SnackbarHost::hideCurrent);
    root->installEventFilter(this);
    OverlayHost::of(root)->setFloor(this);
    hide();
}

void SnackbarHost::showMessage(SnackbarMessage message) {
    _queue.append(std::move(message));
    if (!_current && !_held) _showNext();
}

void SnackbarHost::setHeld(bool held) {
    if (held == _held) return;
    _held = held;
    if (!_held) {
        if (!_current) _showNext();
        return;
    }
    // What is on screen goes back to the front of the queue and shows again once released.
    if (_current) {
        _queue.prepend(*_current);
        _current.reset();
        _timer.stop();
        QWidget::hide();
    }
}

void SnackbarHost::showFailure(const QString& text) { showMessage({.text = text, .background = theme::kMessageFailure}); }

void SnackbarHost::replaceWith(SnackbarMessage message) {
    clearQueue();
    hideCurrent();
    showMessage(std::move(message));
}

void SnackbarHost::hideCurrent() {
    if (!_current) return;
    const QString text = _current->text;
    _current.reset();
    _timer.stop();
    QWidget::hide();
    emit messageHidden(text);
    if (!_queue.isEmpty() && !_held) _showNext();
}

void SnackbarHost::clearQueue() { _queue.clear(); }

QString SnackbarHost::currentText() const { return _current ? _current->text : QString(); }

void SnackbarHost::_showNext() {
    if (_queue.isEmpty()) return;
    _current = _queue.takeFirst();
    const QColor background = _current->background.value_or(theme::kMessageDefault);
    QPalette p = _text->palette();
    p.setColor(QPalette::WindowText, textColorOn(background));
    _text->setPalette(p);
    p.setColor(QPalette::ButtonText, textColorOn(background));
    _action->setPalette(p);
    _text->setText(_current->text);
    _action->setText(_current->actionLabel);
    _action->setVisible(!_current->actionLabel.isEmpty());
    const auto duration = _current->duration.value_or(g_defaultDuration);
    if (duration.count() > 0) _timer.start(duration);
    _place();
    QWidget::show();
    raise();
    OverlayHost::of(_root)->setFloor(this);
    update();
    emit messageShown(_current->text);
}

void SnackbarHost::_place() {
    const int width = _root->width();
    const int height = std::max(48, layout()->totalHeightForWidth(width));
    setGeometry(0, _root->height() - height, width, height);
}

bool SnackbarHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _root && event->type() == QEvent::Resize && _current) _place();
    return false;
}

void SnackbarHost::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), _current ? _current->background.value_or(theme::kMessageDefault) : theme::kMessageDefault);
}

}  // namespace zelk::app::ui

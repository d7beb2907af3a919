#include "app/components/snackbar_host.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>

#include "app/components/overlay.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

std::chrono::milliseconds g_defaultDuration = SnackbarHost::kDefaultDuration;

// The bar's text, selectable. A message with a word too long for a line of the bar (a file's
// full path) shows on one line cut in the middle, so its start and its end stay in view; the
// whole message is its tooltip and what a copy takes.
class MessageText final : public QLabel {
public:
    MessageText() {
        setObjectName(QStringLiteral("snackbarText"));
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }

    const QString& message() const { return _message; }
    bool isCut() const { return text() != _message; }

    // Shows `message` in lines of `width`.
    void show(const QString& message, int width) {
        _message = message;
        setText(fitted(message, width));
        setToolTip(isCut() ? message : QString());
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (isCut() && event->matches(QKeySequence::Copy)) {
            QGuiApplication::clipboard()->setText(_message);
            return;
        }
        QLabel::keyPressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (!isCut()) {
            QLabel::contextMenuEvent(event);
            return;
        }
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QStringLiteral("Copy"), this, [this] { QGuiApplication::clipboard()->setText(_message); });
        menu->popup(event->globalPos());
    }

private:
    // The message as it fits: whole when every word fits a line; else on one line with its
    // longest word cut in the middle, a path before its file's name, which stays whole.
    QString fitted(const QString& message, int width) const {
        const QFontMetrics fm(font());
        static const QRegularExpression words(QStringLiteral("\\S+"));
        QRegularExpressionMatch longest;
        for (auto it = words.globalMatch(message); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (fm.horizontalAdvance(m.captured()) > width &&
                (!longest.hasMatch() || m.capturedLength() > longest.capturedLength()))
                longest = m;
        }
        if (!longest.hasMatch()) return message;
        const QString before = message.left(longest.capturedStart());
        const QString after = message.mid(longest.capturedEnd());
        const int room = width - fm.horizontalAdvance(before) - fm.horizontalAdvance(after);
        const QString word = longest.captured();
        const qsizetype slash = std::max(word.lastIndexOf(u'/'), word.lastIndexOf(u'\\'));
        if (slash > 0 && room > 0) {
            const QString name = word.mid(slash);
            const QString folder = fm.elidedText(word.left(slash) + QChar(0x2026), Qt::ElideRight,
                                                 room - fm.horizontalAdvance(name));
            if (folder.size() > 1) return fm.elidedText(before + folder + name + after, Qt::ElideRight, width);
        }
        return fm.elidedText(message, Qt::ElideMiddle, width);
    }

    QString _message;
};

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
    _text = new MessageText;
    styleLabel(_text, TextStyle{14, QFont::Normal, theme::kOnBackground});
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
    // The room the text has beside the action, the way the bar's row lays them out.
    const QMargins m = layout()->contentsMargins();
    int textWidth = width - m.left() - m.right();
    if (!_action->isHidden()) textWidth -= _action->sizeHint().width() + layout()->spacing();
    static_cast<MessageText*>(_text)->show(_current ? _current->text : QString(), std::max(1, textWidth));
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

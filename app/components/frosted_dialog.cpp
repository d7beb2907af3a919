#include "app/components/frosted_dialog.h"

#include <algorithm>

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/frosted.h"
#include "app/components/motion.h"
#include "app/components/overlay.h"
#include "app/components/page_layout.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

constexpr double kRadius = 18;

}  // namespace

FrostedDialog::FrostedDialog(const QString& title, QWidget* content, QWidget* parent) : QWidget(parent), _content(content) {
    setObjectName(QStringLiteral("frostedDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(0);
    _title = makeLabel(title, TextStyle{16, QFont::DemiBold, theme::kOnBackground}, this);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setWordWrap(true);
    _titleRow = new QHBoxLayout;
    _titleRow->setContentsMargins(0, 0, 0, 0);
    _titleRow->addWidget(_title, 1);
    column->addLayout(_titleRow);
    column->addSpacing(12);
    content->setParent(this);
    column->addWidget(content);
    _actions = new QWidget(this);
    _actionRow = new QHBoxLayout(_actions);
    _actionRow->setContentsMargins(0, 16, 0, 0);
    _actionRow->setSpacing(8);
    _actionRow->addStretch(1);
    _actions->hide();
    column->addWidget(_actions);
    // A wait on the animation clock like every other moving part, so tests step it (Qt times a
    // lone QPauseAnimation with a wall-clock timer instead).
    _backdropPause = motion::unitAnimation(this, kBackdropRefreshMs);
    connect(_backdropPause, &QVariantAnimation::finished, this, &FrostedDialog::refreshBackdrop);
}

FrostedDialog* FrostedDialog::withMessage(const QString& title, const QString& message) {
    auto* text = makeLabel(message, theme::kBodyMedium);
    text->setObjectName(QStringLiteral("dialogMessage"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return new FrostedDialog(title, text);
}

QPushButton* FrostedDialog::addAction(const QString& text, QVariant result) {
    QPushButton* button = makeButton(text, ButtonVariant::text);
    connect(button, &QPushButton::clicked, this, [this, result] { emit finished(result); });
    addActionButton(button);
    return button;
}

void FrostedDialog::addActionButton(QPushButton* button) {
    _actionRow->addWidget(button);
    _actions->show();
    updateGeometry();
}

void FrostedDialog::setTitleAction(QWidget* action) {
    _titleRow->addWidget(action, 0, Qt::AlignVCenter);
    updateGeometry();
}

int FrostedDialog::insetFor(int windowWidth) { return std::min(kInset, pageMarginFor(windowWidth)); }

int FrostedDialog::paddingFor(int windowWidth) {
    if (windowWidth <= 0) return kPadding;
    return std::clamp(windowWidth * kPadding / theme::kFullWindowWidth, kPaddingNarrowest, kPadding);
}

void FrostedDialog::setPadding(int padding) {
    if (layout()->contentsMargins().left() == padding) return;
    layout()->setContentsMargins(padding, padding, padding, padding);
}

bool FrostedDialog::hasActions() const { return !_actions->isHidden(); }

QString FrostedDialog::title() const { return _title->text(); }

int FrostedDialog::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

QSize FrostedDialog::sizeHint() const {
    const QSize hint = layout()->totalSizeHint();
    return {std::max(kMinWidth, hint.width()), hint.height()};
}

void FrostedDialog::refreshBackdrop() {
    QWidget* entry = parentWidget();
    QWidget* root = entry ? entry->parentWidget() : nullptr;
    if (!root || size().isEmpty()) return;
    // Render what lies beneath this dialog's entry, in stacking order, with a margin so the blur
    // has real pixels at the edges; then the barrier's dimming, as the eye sees it.
    const int margin = int(3 * theme::kFrostBlurSigma);
    const QRect inRoot(mapTo(root, QPoint(0, 0)), size());
    const QRect area = inRoot.adjusted(-margin, -margin, margin, margin);
    const qreal dpr = devicePixelRatioF();
    QImage picture((area.size() * dpr), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    picture.fill(theme::kBackground);
    {
        QPainter p(&picture);
        for (QObject* child : root->children()) {
            if (child == entry) break;
            auto* w = qobject_cast<QWidget*>(child);
            if (!w || !w->isVisible() || !w->geometry().intersects(area)) continue;
            const QRect part = w->geometry().intersected(area);
            w->render(&p, part.topLeft() - area.topLeft(), QRegion(part.translated(-w->pos())),
                      QWidget::DrawWindowBackground | QWidget::DrawChildren);
        }
        p.fillRect(QRect(QPoint(0, 0), area.size()), theme::kDialogBarrier);
    }
    // A blur this wide loses nothing at half the size with half the sigma, for a quarter of the
    // work: the picture is taken again whenever the window beneath changes.
    const QImage half = picture.scaled(picture.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage blurred = gaussianBlur(half, theme::kFrostBlurSigma * dpr / 2);
    // However bright the window beneath, the dialog's text keeps its contrast.
    limitLuminance(blurred, theme::kDialogBackdropMaxLuminance);
    QImage backdrop = blurred.copy(
        QRect(QPointF(margin * dpr / 2, margin * dpr / 2).toPoint(), (QSizeF(inRoot.size()) * dpr / 2).toSize()));
    backdrop.setDevicePixelRatio(dpr / 2);
    if (backdrop == _backdrop) return;
    _backdrop = std::move(backdrop);
    update();
}

void FrostedDialog::_backdropMayHaveChanged() {
    // The window beneath repainted under this dialog (or the dialog itself did): take a new
    // picture soon, at most a few times a second however often the window below changes.
    if (!isVisible() || _backdropPause->state() == QAbstractAnimation::Running) return;
    _backdropPause->start();
}

void FrostedDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFrost(p, rect(), kRadius, &_backdrop);
    _backdropMayHaveChanged();
}

void FrostedDialog::showEvent(QShowEvent*) { refreshBackdrop(); }

void FrostedDialog::resizeEvent(QResizeEvent*) {
    if (isVisible()) refreshBackdrop();
}

DialogRoute* DialogRoute::open(QWidget* context, FrostedDialog* dialog, bool barrierDismissible) {
    OverlayHost* host = OverlayHost::of(context);
    auto* route = new DialogRoute(host);
    route->_dialog = dialog;
    OverlayHost::Options options;
    options.barrier = true;
    options.barrierColor = theme::kDialogBarrier;
    if (barrierDismissible) options.onBarrierTap = [route] { route->close(); };
    options.place = [](QWidget* content, const QRect& root) {
        auto* d = static_cast<FrostedDialog*>(content);
        const int inset = FrostedDialog::insetFor(root.width());
        d->setPadding(FrostedDialog::paddingFor(root.width()));
        const int maxWidth = std::min(d->maximumWidth(), std::max(0, root.width() - 2 * inset));
        const bool fill = d->hasActions() || d->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
        const int width = fill ? maxWidth
                               : std::clamp(d->sizeHint().width(), std::min(FrostedDialog::kMinWidth, maxWidth), maxWidth);
        const int height = std::min(d->heightForWidth(width), std::max(0, root.height() - 2 * inset));
        d->setGeometry((root.width() - width) / 2, (root.height() - height) / 2, width, height);
    };
    route->_entry = host->insert(dialog, std::move(options));
    route->_entry->setObjectName(QStringLiteral("dialogEntry"));
    connect(dialog, &FrostedDialog::finished, route, [route](const QVariant& result) { route->close(result); });
    connect(route->_entry, &OverlayEntry::removed, route, [route] { route->close(); });
    return route;
}

DialogRoute* DialogRoute::topmost(QWidget* context) {
    OverlayHost* host = OverlayHost::of(context);
    const QList<OverlayEntry*> entries = host->entries();
    if (entries.isEmpty()) return nullptr;
    for (DialogRoute* route : host->findChildren<DialogRoute*>(Qt::FindDirectChildrenOnly))
        if (route->isOpen() && route->_entry == entries.last()) return route;
    return nullptr;
}

DialogRoute::~DialogRoute() {
    if (!_closed) {
        _closed = true;
        emit closed({});
    }
}

void DialogRoute::close(const QVariant& result) {
    if (_closed) return;
    _closed = true;
    _result = result;
    if (_entry) _entry->remove();
    emit closed(result);
    deleteLater();
}

QCoro::Task<QVariant> DialogRoute::result() {
    if (_closed) co_return _result;
    auto value = co_await qCoro(this, &DialogRoute::closed, std::chrono::milliseconds{-1});
    co_return value.value_or(QVariant());
}

}  // namespace zelk::app::ui

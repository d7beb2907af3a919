#include "app/screens/home/telemetry_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/components/flow_layout.h"
#include "app/components/icons.h"
#include "app/components/theme.h"

namespace zelk::app {
namespace {

using namespace ui;

// One label and value pair of the telemetry row.
QWidget* chip(const QString& label, QLabel*& value, const QString& name) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(makeLabel(label, theme::kBodySmall));
    value = makeLabel(QString(), theme::kBodySmall.with(theme::kOnBackground).spaced(0.4));
    value->setObjectName(name);
    row->addWidget(value);
    return w;
}

}  // namespace

NotificationBanner::NotificationBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("notificationBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 4, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(icons::kInfoOutline, 22, theme::kOnBackground), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = makeLabel(QString(), theme::kBodyMedium.with(theme::kOnBackground).weighted(QFont::Bold));
    _title->setObjectName(QStringLiteral("bannerTitle"));
    _title->setWordWrap(true);
    texts->addWidget(_title);
    _message = makeLabel(QString(), theme::kBodyMedium.with(theme::kTextOnNotice));
    _message->setObjectName(QStringLiteral("bannerMessage"));
    _message->setWordWrap(true);
    texts->addWidget(_message);
    row->addLayout(texts, 1);
    _close = new IconButton(icons::kClose, QStringLiteral("Dismiss"));
    _close->setObjectName(QStringLiteral("bannerClose"));
    row->addWidget(_close, 0, Qt::AlignTop);
    connect(_close, &IconButton::clicked, this, &NotificationBanner::closeRequested);
    hide();
}

void NotificationBanner::setNarrow(bool narrow) {
    if (narrow == _narrow) return;
    _narrow = narrow;
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->setContentsMargins(narrow ? 10 : 14, narrow ? 8 : 10, narrow ? 0 : 4, narrow ? 8 : 10);
    row->setSpacing(narrow ? 8 : 12);
}

void NotificationBanner::render(const std::optional<json::Json>& notification) {
    setVisible(notification.has_value());
    if (!notification) return;
    _color = theme::noticeColor(telemetry::notificationImportance(*notification));
    const QString title = telemetry::textOf(*notification, "title");
    _title->setText(title);
    _title->setVisible(!title.isEmpty());
    _message->setText(telemetry::textOf(*notification, "message"));
    _close->setVisible(telemetry::isDismissible(*notification));
    update();
}

void NotificationBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(shape, withOpacity(_color, 0.85));
    p.setPen(QPen(theme::kHairline, 1));
    p.drawPath(shape);
}

TelemetryRowCard::TelemetryRowCard(QWidget* parent) : FrostedCard(12, QMargins(16, 8, 16, 8), parent) {
    setObjectName(QStringLiteral("telemetryRow"));
    auto* holder = new QWidget;
    auto* flow = new FlowLayout(12, 6, Qt::AlignHCenter, holder);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->addWidget(chip(QStringLiteral("Health"), _health, QStringLiteral("telemetryHealth")));
    flow->addWidget(chip(QStringLiteral("Latency"), _latency, QStringLiteral("telemetryLatency")));
    flow->addWidget(chip(QStringLiteral("Loss"), _loss, QStringLiteral("telemetryLoss")));
    flow->addWidget(chip(QStringLiteral("Speed"), _speed, QStringLiteral("telemetrySpeed")));
    layout()->addWidget(holder);
    hide();
}

void TelemetryRowCard::render(const std::optional<telemetry::TelemetryRow>& row) {
    setVisible(row.has_value());
    if (!row) return;
    _health->setText(row->health);
    _latency->setText(row->latency);
    _loss->setText(row->loss);
    _speed->setText(row->speed);
}

}  // namespace zelk::app

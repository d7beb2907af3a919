#pragma once
// What the main screen shows of the maker's web API: the notification banner under the title
// and the row of telemetry chips of the current server under the status details. Every text
// from the service is shown as plain text.

#include <optional>

#include <QWidget>

#include "app/components/frosted.h"
#include "app/screens/home/telemetry_records.h"
#include "common/json/json.h"

class QLabel;

namespace zelk::app {

namespace ui {
class IconButton;
}

// A full-width card in the notification's importance colour with its title and message, and a
// close button when the notification may be dismissed.
class NotificationBanner : public QWidget {
    Q_OBJECT
public:
    explicit NotificationBanner(QWidget* parent = nullptr);

    // Hidden without a notification.
    void render(const std::optional<json::Json>& notification);
    // Narrow (a window the runner shrank): less room around the texts, so the message wraps onto
    // fewer lines.
    void setNarrow(bool narrow);

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _color;
    bool _narrow = false;
    QLabel* _title;
    QLabel* _message;
    ui::IconButton* _close;
};

// "Health", "Latency", "Loss" and "Speed" with their values on a frosted card, wrapping when
// narrow; hidden, taking no space, without telemetry.
class TelemetryRowCard : public ui::FrostedCard {
    Q_OBJECT
public:
    explicit TelemetryRowCard(QWidget* parent = nullptr);

    void render(const std::optional<telemetry::TelemetryRow>& row);

private:
    QLabel* _health;
    QLabel* _latency;
    QLabel* _loss;
    QLabel* _speed;
};

}  // namespace zelk::app

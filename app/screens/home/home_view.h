#pragma once
// The main screen's page: app bar, the "ZELK" title, the server choice, the public address, the
// status line with its details, the connect button and the statistics card. It draws the
// controller's state after every change and sends the user's actions to it.

#include <functional>

#include <QPointer>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QSpacerItem;

namespace zelk::app {

class HomeController;

namespace ui {
class AppBar;
class ConnectionButton;
class FrostedCard;
class IconButton;
class IndeterminateBar;
class StatsCard;
}  // namespace ui

class StatusDetails;
class NotificationBanner;
class TelemetryRowCard;

class HomeView : public QWidget {
    Q_OBJECT
public:
    // Below this body height the gaps shrink; they shrink too when the column would not fit
    // with the regular ones.
    static constexpr int kCompactHeight = 720;
    // The vertical gaps of the column, and the empty space in place of the statistics card.
    struct Gaps {
        int afterTitle, aroundSelector, aroundStatus, aroundButton, cardSpace;
    };

    explicit HomeView(HomeController& controller, QWidget* parent = nullptr);

    // The pages the app bar and the status details open, made when opened (null: not offered).
    std::function<QWidget*()> makeAccountScreen;
    std::function<QWidget*()> makeDiagnosticsScreen;
    std::function<QWidget*()> makeLogsScreen;
    std::function<QWidget*()> makeConfigScreen;
    // Runs when the configuration screen closes with true.
    std::function<void()> onServerListChanged;

    // The server selector card of the server list, placed under the title.
    void setServerSelector(QWidget* selector);
    bool isCompact() const { return _compact; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _render();
    // The parts of _render, each after a change of the state it shows.
    void _renderNotices();
    void _renderConnection();
    void _renderTelemetryRow();
    // The height of the message bar over the column's end (0: none).
    void _setBottomInset(int inset);
    // These gaps between what is shown now.
    void _applySpacing(const Gaps& gaps);
    // What the column needs with its present gaps at the page's width.
    int _neededHeight() const;
    // Chooses the regular or the compact layout for the window's height and what is shown.
    void _fit();
    void _showError(const QString& message);
    void _open(const std::function<QWidget*()>& make, std::function<void(const QVariant&)> then);

    HomeController& _controller;
    ui::AppBar* _appBar;
    ui::IconButton* _logsButton;
    QLabel* _title;
    QScrollArea* _scroll;
    QWidget* _body;
    QVBoxLayout* _column;
    QWidget* _selectorSlot;
    QLabel* _publicIp;
    QLabel* _statusLine;
    StatusDetails* _details;
    ui::ConnectionButton* _button;
    ui::StatsCard* _stats;
    NotificationBanner* _banner;
    TelemetryRowCard* _telemetryRow;
    QSpacerItem* _afterBanner;
    QSpacerItem* _aboveTelemetry;
    QWidget* _cardSpace;
    QSpacerItem* _afterTitle;
    QSpacerItem* _afterSelector;
    QSpacerItem* _afterPublicIp;
    QSpacerItem* _afterStatus;
    QSpacerItem* _aboveButton;
    QSpacerItem* _belowButton;
    bool _compact = false;
    int _messageBarHeight = 0;
    bool _messageBarWatched = false;       // also: the view has been shown
    bool _connectionStale = false;         // a change came while the window was hidden
    QPointer<QWidget> _activationWatched;  // the window whose activation the controller hears of
};

}  // namespace zelk::app

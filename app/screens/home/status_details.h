#pragma once
// The status details under the main screen's status line: a "Details" header that opens and
// closes a frosted card with the stage, the detail and error texts, a progress bar while a
// connection is changing, and the Retry, Diagnose and Restore connectivity buttons.

#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelk::app {

class ConnectionStatus;

namespace ui {
class FrostedCard;
class IconView;
class IndeterminateBar;
}  // namespace ui

class StatusDetails : public QWidget {
    Q_OBJECT
public:
    explicit StatusDetails(QWidget* parent = nullptr);

    // Whether the panel shows at all for this status.
    static bool shownFor(const ConnectionStatus& status);
    // busy: a connect or disconnect is under way.
    void render(const ConnectionStatus& status, bool expanded, bool busy, bool canRestore);

signals:
    void toggleRequested();
    void retryRequested();
    void diagnoseRequested();
    void restoreRequested();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QWidget* _header;
    ui::IconView* _arrow;
    ui::FrostedCard* _card;
    ui::IndeterminateBar* _progress;
    QWidget* _progressGap;
    QLabel* _stage;
    QWidget* _stageRow;
    QWidget* _detailRow;
    QLabel* _detail;
    QWidget* _errorRow;
    QLabel* _error;
    QWidget* _actions;
    QPushButton* _retry;
    QPushButton* _diagnose;
    QPushButton* _restore;
};

}  // namespace zelk::app

#pragma once
// The diagnostics screen's page: a card with the quick check, the export and the DNS-leak test
// buttons, and a card with the last quick check's text.

#include <memory>

#include <QUrl>
#include <QWidget>

#include "app/models/message_kind.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace zelk::app {

class ConnectivitySupervisor;
class DiagnosticsController;
class DiagnosticsService;

class DiagnosticsScreen : public QWidget {
    Q_OBJECT
public:
    // The services are the controller's (DiagnosticsController).
    DiagnosticsScreen(std::shared_ptr<DiagnosticsService> service, const ConnectivitySupervisor& supervisor,
                      const QUrl& dnsLeakTest, QWidget* parent = nullptr);

    DiagnosticsController& controller() const { return *_controller; }

private:
    void _render();
    void _showMessage(const QString& text, MessageKind kind);

    DiagnosticsController* _controller;
    QPushButton* _run;
    QPushButton* _export;
    QPushButton* _leakTest;
    QStackedWidget* _box;
    QLabel* _placeholder;
    QPlainTextEdit* _output;
};

}  // namespace zelk::app

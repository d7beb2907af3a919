#pragma once
// The diagnostics screen's state and work: the quick check's text, the report export with the
// connection's status history, and opening the DNS-leak test page in the default browser.
// Nothing here touches a widget.

#include <memory>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include "app/models/connection_status.h"
#include "app/models/message_kind.h"

namespace zelk::app {

class ConnectivitySupervisor;
class DiagnosticsService;

struct DiagnosticsState {
    // The last quick check's text.
    QString output;
    bool running = false;
    bool exporting = false;
};

class DiagnosticsController : public QObject {
    Q_OBJECT
public:
    // What the user reads when a quick check or an export ends in a failure; its cause goes to
    // the log.
    static constexpr const char* kQuickCheckFailed =
        "The quick check could not run. Check that Windows PowerShell is installed and allowed to run, then try again.";
    static constexpr const char* kExportFailed =
        "Diagnostics could not be exported. Check that Windows PowerShell can run and that your user folder can be "
        "written to, then try again.";

    // `service`: a diagnostics service of the screen's own; `supervisor` gives the status
    // history the export carries; `dnsLeakTest`: the setting of the leak test page (empty: the
    // build's), read at each opening; it outlives the screen.
    DiagnosticsController(std::shared_ptr<DiagnosticsService> service, const ConnectivitySupervisor& supervisor,
                          const QUrl& dnsLeakTest, QObject* parent = nullptr);
    ~DiagnosticsController() override;

    const DiagnosticsState& state() const { return _s; }

    QCoro::Task<> runQuickCheck();
    QCoro::Task<> exportDiagnostics();
    // Opens the DNS-leak test page in the default browser; only an https address is opened.
    void openDnsLeakTest();

    // One line per status, oldest first: its local time in ISO 8601, its status line, its
    // detail and its error, joined by " | " (a missing text is empty), lines joined by "\n".
    static QString statusHistory(const QList<ConnectionStatus>& history);

signals:
    void changed();
    // A message for the message bar.
    void messageRaised(const QString& text, zelk::app::MessageKind kind);

private:
    const ConnectivitySupervisor& _supervisor;
    const QUrl& _dnsLeakTest;
    DiagnosticsState _s;
    // Shared with running checks and exports, which go on when the screen is closed meanwhile.
    std::shared_ptr<DiagnosticsService> _service;
};

}  // namespace zelk::app

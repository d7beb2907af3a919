/*
 * Runs the quick check and the export as coroutines. Each sets a busy flag, emits changed, awaits
 * the service, and then records the result or raises a failure message. Both copy the shared
 * service pointer into the coroutine frame and reach the controller only through a QPointer. If
 * the controller is deleted during the await, the coroutine returns without touching it.
 * Exceptions from the service are caught; their text goes to the log and the user sees a fixed
 * message. The export reads the current status and the history from the supervisor before it
 * awaits.
 */
#include "app/screens/diagnostics/diagnostics_controller.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QDesktopServices>
#include <QPointer>
#include <QStringList>

#include "app/models/local_timestamp.h"
#include "app/services/connectivity_supervisor.h"
#include "app/services/diagnostics_service.h"
#include "app/services/endpoints.h"

namespace zelk::app {

DiagnosticsController::DiagnosticsController(std::shared_ptr<DiagnosticsService> service,
                                             const ConnectivitySupervisor& supervisor, const QUrl& dnsLeakTest,
                                             QObject* parent)
    : QObject(parent), _supervisor(supervisor), _dnsLeakTest(dnsLeakTest), _service(std::move(service)) {}

DiagnosticsController::~DiagnosticsController() = default;

QString DiagnosticsController::statusHistory(const QList<ConnectionStatus>& history) {
    QStringList lines;
    for (const ConnectionStatus& s : history) {
        // A missing detail or error leaves an empty field, so a line can end in " |  | ".
        lines.append(QStringList{LocalTimestamp::fromDateTime(s.timestamp()).toIso8601(), s.displayText(),
                                 s.detail().value_or(QString()), s.error().value_or(QString())}
                         .join(QStringLiteral(" | ")));
    }
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> DiagnosticsController::runQuickCheck() {
    const QPointer<DiagnosticsController> self(this);
    _s.running = true;
    emit changed();
    std::optional<QString> output;
    QString failure;
    // Copied into the frame so the service stays alive for the call even if the controller is
    // destroyed meanwhile.
    const std::shared_ptr<DiagnosticsService> service = _service;
    try {
        output = co_await service->runQuickCheck();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // After the await, this may point to a deleted object, so self is checked before any member is
    // used.
    if (!self) co_return;
    if (output) {
        _s.output = *output;
    } else {
        qDebug().noquote() << "Quick check failed: " + failure;
        emit messageRaised(QString::fromLatin1(kQuickCheckFailed), MessageKind::failure);
    }
    _s.running = false;
    emit changed();
}

QCoro::Task<> DiagnosticsController::exportDiagnostics() {
    const QPointer<DiagnosticsController> self(this);
    _s.exporting = true;
    emit changed();
    const ConnectionStatus current = _supervisor.currentStatus();
    const QList<ConnectionStatus> history = _supervisor.history();
    // The snapshot is taken before the await, so the report shows the status as it was when the
    // export began.
    DiagnosticsContext context{{QStringLiteral("connection_status"), current.displayText()},
                               {QStringLiteral("status_history"), statusHistory(history)}};
    std::optional<QString> file;
    QString failure;
    const std::shared_ptr<DiagnosticsService> service = _service;
    try {
        file = co_await service->exportDiagnostics(std::move(context));
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    // The busy flag is cleared before the message is raised, whatever the outcome.
    _s.exporting = false;
    emit changed();
    if (!file) {
        qDebug().noquote() << "Export failed: " + failure;
        emit messageRaised(QString::fromLatin1(kExportFailed), MessageKind::failure);
    } else if (!file->isEmpty()) {
        emit messageRaised(QStringLiteral("Saved: ") + *file, MessageKind::plain);
    }
}

void DiagnosticsController::openDnsLeakTest() {
    // _dnsLeakTest is a reference, so each call reads the setting's current value. An empty
    // setting falls back to the endpoints default.
    const QUrl page = _dnsLeakTest.isEmpty() ? QUrl(QString::fromLatin1(endpoints::kDnsLeakTestUrl)) : _dnsLeakTest;
    // The page is an outside web site; a setting that is not https is not opened.
    if (!page.isValid() || page.scheme() != QLatin1String("https") || page.host().isEmpty()) {
        qDebug().noquote() << "Not opening the DNS leak test page: " + page.toString() + " is not an https address";
        return;
    }
    if (!QDesktopServices::openUrl(page)) qDebug().noquote() << "Opening the DNS leak test page failed";
}

}  // namespace zelk::app

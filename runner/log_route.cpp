#include "runner/log_route.h"

#include <QString>
#include <QtGlobal>

#include <string>
#include <string_view>

#include "common/log/log.h"

namespace zelk::runner {
namespace {

// Qt's default handler, which knows the platform's debug output.
QtMessageHandler g_qtOutput = nullptr;

void toQtOutput(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    g_qtOutput(QtInfoMsg, QMessageLogContext(), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void qtMessage(QtMsgType, const QMessageLogContext&, const QString& message) { log::line(message.toStdString()); }

}  // namespace

void routeLogLines() {
    g_qtOutput = qInstallMessageHandler(qtMessage);
    log::route({.clock = log::Clock::local, .standardError = false, .file = toQtOutput});
}

}  // namespace zelk::runner

#include "runner/core_service.h"

#include <exception>
#include <system_error>

#include <QDebug>

#include "app/services/core_http.h"
#include "common/api/routes.h"
#include "common/fs/files.h"
#include "runner/run_mode.h"

namespace zelk::runner {

Result<std::unique_ptr<launch::Process>> startCoreService(const std::filesystem::path& folder,
                                                          launch::ProcessLauncher& launcher) {
    const std::filesystem::path program = folder / std::string(kCoreProgram);
    std::error_code ec;
    // Anything of that name passes here (a folder too, which then fails to start).
    if (!std::filesystem::exists(program, ec)) return Error(kMissingCoreText);
    // Out of the terminal's process group, so a Ctrl+C reaches the runner, which disconnects
    // first; and told when the runner ends however it ends, so it leaves the network as the
    // kill switch says before it goes. The system's environment with the user's folders: the
    // core finds its data folder by APPDATA, and nothing else of the user's reaches it.
    auto started = launcher.start({.program = program,
                                   .args = {},
                                   .workDir = folder,
                                   .parentEnd = launch::ParentEnd::AskToEnd,
                                   .ownProcessGroup = true,
                                   .environment = launch::Environment::SystemAndUserFolders});
    if (!started) {
        qWarning().noquote() << QStringLiteral("zelk_vpn: start %1: %2")
                                    .arg(QString::fromStdString(fs::pathText(program)),
                                         QString::fromStdString(started.error().message()));
        return Error(kCoreStartFailedText);
    }
    return std::move(*started);
}

QCoro::Task<bool> disconnectCoreIfConnected(QUrl coreUrl, CoreStopLimits limits, app::CoreListenerCheck core) {
    try {
        const QUrl statusUrl = coreUrl.resolved(QUrl(QString::fromLatin1(api::routes::kStatus)));
        QByteArray get("GET");
        const app::CoreAnswer status = co_await app::sendToCore(statusUrl, std::move(get), std::nullopt, limits.status,
                                                                core);
        const json::Json body = status.json();
        const json::Json* state = body.is_object() ? json::findMember(body, "state") : nullptr;
        if (state == nullptr || !state->is_string()) co_return false;
        const std::string text = state->get<std::string>();
        if (text != "connected" && text != "connecting") co_return false;
        qInfo().noquote() << QStringLiteral("zelk_vpn: the core is %1; disconnecting before it is ended")
                                 .arg(QString::fromStdString(text));
        const QUrl disconnectUrl = coreUrl.resolved(QUrl(QString::fromLatin1(api::routes::kDisconnect)));
        QByteArray post("POST");
        const app::CoreAnswer answer = co_await app::sendToCore(disconnectUrl, std::move(post), std::nullopt,
                                                                limits.disconnect, core);
        if (!answer.isSuccess()) {
            qWarning().noquote() << QStringLiteral("zelk_vpn: disconnect answered %1").arg(answer.status);
        }
        co_return answer.isSuccess();
    } catch (const std::exception& e) {
        // No core listening is the usual case here: it ended by itself or never came up.
        qInfo().noquote()
            << QStringLiteral("zelk_vpn: no disconnect before the core is ended: %1").arg(QString::fromUtf8(e.what()));
        co_return false;
    }
}

}  // namespace zelk::runner

#include "events.h"

#include "common/json/json.h"
#include "platform.h"

namespace zelk::updater {
namespace {

std::function<void(std::string_view)>& output() {
    static std::function<void(std::string_view)> out;
    return out;
}

}  // namespace

std::string encodeEvent(const updaterEvent& ev) {
    json::Json obj = json::Json::object();
    obj["type"] = ev.type;
    if (!ev.status.empty()) obj["status"] = ev.status;
    if (!ev.detail.empty()) obj["detail"] = ev.detail;
    if (ev.downloaded != 0) obj["downloaded"] = ev.downloaded;
    if (ev.total != 0) obj["total"] = ev.total;
    if (ev.speed != 0) obj["speed"] = ev.speed;
    if (!ev.message.empty()) obj["message"] = ev.message;
    return std::string(kEventPrefix) + " " + json::dumpCompact(obj) + "\n";
}

void emitEvent(const updaterEvent& ev) {
    const std::string line = encodeEvent(ev);
    if (output()) {
        output()(line);
    } else {
        writeStdout(line);
    }
}

void emitStatus(std::string_view status, std::string_view detail) {
    emitEvent({.type = "status", .status = std::string(status), .detail = std::string(detail)});
}

void emitProgress(int64_t downloaded, int64_t total, int64_t speed) {
    emitEvent({.type = "progress", .downloaded = downloaded, .total = total, .speed = speed});
}

void emitError(std::string_view message) { emitEvent({.type = "error", .message = std::string(message)}); }

void emitDone() { emitEvent({.type = "done"}); }

void setEventOutput(std::function<void(std::string_view)> out) { output() = std::move(out); }

}  // namespace zelk::updater

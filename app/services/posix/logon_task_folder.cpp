// The Task Scheduler on Linux: a folder of task files standing in for the scheduler's
// root folder, with its HRESULTs, so the operations above it run unchanged. Each task is
// "<name>.xml" holding its definition as UTF-8 (Windows keeps each task as an XML file in
// System32\Tasks too); every call looks at the folder afresh, so two processes see each other's
// changes.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/services/logon_task.h"
#include "common/base/strings.h"
#include "common/fs/files.h"

namespace zelk::app::autostart {
namespace {

constexpr int32_t kHrInvalidArg = int32_t(0x80070057);  // E_INVALIDARG
constexpr int32_t kHrFail = int32_t(0x80004005);        // E_FAIL

std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        appendUtf8(out, cp);
    }
    return out;
}

class FolderTaskScheduler final : public TaskSchedulerApi {
public:
    explicit FolderTaskScheduler(std::filesystem::path folder) : _folder(std::move(folder)) {}

    bool initialize(std::string& error) override {
        if (_connected) {
            error = "the stand-in task scheduler is connected already";
            return false;
        }
        _connected = true;
        _sid = u"S-1-5-21-1000-1000-1000-";
        for (char c : std::to_string(::getuid())) _sid += char16_t(c);
        return true;
    }

    std::u16string userSid() const override { return _sid; }

    int32_t registerTask(const std::u16string& name, const std::u16string& xml) override {
        const auto file = taskFile(name);
        if (!file) return kHrInvalidArg;
        if (denied()) return kHrAccessDenied;
        if (!fs::createDirs(_folder)) return kHrAccessDenied;
        return fs::writeFileAtomic(*file, utf8(xml), 0600) ? kSOk : kHrFail;
    }

    int32_t deleteTask(const std::u16string& name) override {
        const auto file = taskFile(name);
        if (!file) return kHrInvalidArg;
        if (denied()) return kHrAccessDenied;
        std::error_code ec;
        if (std::filesystem::remove(*file, ec)) return kSOk;
        return ec ? kHrFail : kHrFileNotFound;
    }

    int32_t queryTask(const std::u16string& name, bool& enabled) override {
        enabled = false;
        const auto file = taskFile(name);
        if (!file) return kHrInvalidArg;
        const auto text = fs::readFile(*file);
        if (!text) return text.error().code() == fs::kNotFound ? kHrFileNotFound : kHrFail;
        // The task's own switch is the <Enabled> of its settings (a trigger has one too).
        const size_t settings = text->find("<Settings>");
        const size_t end = text->find("</Settings>");
        if (settings == std::string::npos || end == std::string::npos) return kHrFail;
        const std::string block = text->substr(settings, end - settings);
        enabled = block.find("<Enabled>false</Enabled>") == std::string::npos;
        return kSOk;
    }

private:
    // Task names cannot hold the scheduler's folder separator or a file name's reserved signs.
    std::optional<std::filesystem::path> taskFile(const std::u16string& name) const {
        if (name.empty() || name.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) return std::nullopt;
        return _folder / (utf8(name) + ".xml");
    }

    bool denied() const { return fs::fileExists(_folder / "access.deny"); }

    std::filesystem::path _folder;
    bool _connected = false;
    std::u16string _sid;
};

std::filesystem::path defaultFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "zelkvpn" / "tasks";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".config" / "zelkvpn" / "tasks";
}

}  // namespace

std::unique_ptr<TaskSchedulerApi> makeFolderTaskScheduler(std::filesystem::path folder) {
    return std::make_unique<FolderTaskScheduler>(std::move(folder));
}

std::unique_ptr<TaskSchedulerApi> makeSystemTaskScheduler() { return makeFolderTaskScheduler(defaultFolder()); }

}  // namespace zelk::app::autostart

#include "run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/update/url_rule.h"
#include "common/update/version.h"
#include "events.h"
#include "unzip.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

// Clean-ups registered as the run goes; they run in reverse order on every way out.
class Cleanups {
public:
    ~Cleanups() { runAll(); }
    void add(std::function<void()> f) { stack_.push_back(std::move(f)); }
    void runAll() {
        while (!stack_.empty()) {
            auto f = std::move(stack_.back());
            stack_.pop_back();
            f();
        }
    }

private:
    std::vector<std::function<void()>> stack_;
};

class Run {
public:
    Run(const Options& o, RunContext& ctx) : o_(o), ctx_(ctx) {}

    int execute();

private:
    // The one way a run ends in failure.
    int exitf(const std::string& message) {
        const std::string line = message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        logf(message);
        emitError(message);
        cleanups_.runAll();
        return 1;
    }

    enum class Progress { Unchanged, Indeterminate, Determinate };
    // The window (when there is one) gets status, detail and progress mode first; the event
    // carries the same two texts.
    void step(const char* status, const char* detail, Progress mode) {
        if (ui_) {
            ui_->SetStatus(status);
            ui_->SetDetail(detail);
            if (mode != Progress::Unchanged) ui_->SetIndeterminate(mode == Progress::Indeterminate);
        }
        emitStatus(status, detail);
    }

    Result<std::filesystem::path> makeTempDir();

    const Options& o_;
    RunContext& ctx_;
    // Declared before the clean-ups, which close it: it outlives them.
    std::optional<PackageFile> package_;
    Cleanups cleanups_;
    std::shared_ptr<updaterUI> ui_;
};

Result<std::filesystem::path> Run::makeTempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(ec.message());
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t n = 0;
        if (auto st = randomFill(reinterpret_cast<uint8_t*>(&n), sizeof n); !st) return st.error();
        const std::filesystem::path dir = base / ("zelk-update-" + std::to_string(n));
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
            return dir;
        }
        if (ec) return Error("mkdir " + fs::pathText(dir) + ": " + ec.message());
    }
    return Error("mkdir " + fs::pathText(base / "zelk-update-*") + ": file exists");
}

int Run::execute() {
    // 1.
    if (o_.manifest.empty() || o_.appDir.empty()) return exitf("manifest and app-dir are required");

    // 2.
    if (initLogger(o_.appDir).open) cleanups_.add(closeLogger);
    logf("zelk-updater started");

    // 3.
    if (o_.ui) ui_ = ctx_.startUI();
    if (ui_) {
        cleanups_.add([ui = ui_] { ui->Close(); });
        step("Preparing update", "Checking update details", Progress::Unchanged);
    }

    // 4.
    std::error_code ec;
    std::filesystem::path appDir = std::filesystem::absolute(fs::pathFromText(o_.appDir), ec);
    if (ec) return exitf("resolve app-dir: " + ec.message());
    appDir = appDir.lexically_normal();
    if (appDir.has_relative_path() && !appDir.has_filename()) appDir = appDir.parent_path();
    const std::filesystem::path lockPath = appDir / "updating.lock";

    // 5.
    if (!o_.elevated && ctx_.elevation.needsAdmin(appDir) && !ctx_.elevation.isAdmin()) {
        logf("elevation required");
        if (auto st = ctx_.elevation.relaunchAsAdmin(ctx_.args); !st) {
            std::filesystem::remove(lockPath, ec);
            return exitf("elevate: " + st.error().message());
        }
        cleanups_.runAll();
        return 0;
    }

    // 6.
    cleanups_.add([lockPath] {
        std::error_code ignored;
        std::filesystem::remove(lockPath, ignored);
    });
    const std::vector<std::string> names = splitCSV(o_.waitFor);

    // 7. Any wait past the grace period ends the same way, so a huge value changes nothing.
    step("Closing Zelk VPN", "Waiting for the app to exit", Progress::Indeterminate);
    const auto timeout = std::chrono::seconds(std::clamp<int64_t>(o_.timeout, -1, 86400));
    if (auto st = waitForProcesses(names, timeout, ctx_.processes, ctx_.timer); !st) {
        return exitf("wait for processes: " + st.error().message());
    }

    // 8.
    step("Contacting update server", "Fetching update manifest", Progress::Indeterminate);
    auto manifest = fetchManifest(o_.manifest, ctx_.source);
    if (!manifest) return exitf("fetch manifest: " + manifest.error().message());

    // 9.
    if (manifest->url.empty() || manifest->sha256.empty()) return exitf("manifest missing url or sha256");
    if (auto st = update::ensureAllowedURL(manifest->url, ctx_.source.host); !st) {
        return exitf("manifest url not allowed: " + st.error().message());
    }

    // 10.
    if (!o_.currentVersion.empty()) {
        auto cmp = update::compareVersions(manifest->version, o_.currentVersion);
        if (!cmp) return exitf("version compare: " + cmp.error().message());
        if (*cmp <= 0) {
            return exitf("refusing downgrade (current=" + o_.currentVersion + ", manifest=" + manifest->version + ")");
        }
    }

    // 11.
    auto tempDir = makeTempDir();
    if (!tempDir) return exitf("temp dir: " + tempDir.error().message());
    cleanups_.add([dir = *tempDir] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    auto created = PackageFile::create(*tempDir / "update.zip");
    if (!created) return exitf("download: " + created.error().message());
    auto& package = package_.emplace(std::move(*created));
    // Runs before the folder's removal: Windows refuses to delete a file that is still open.
    cleanups_.add([this] { package_->close(); });

    // 12.
    step("Downloading update", "Starting download", Progress::Determinate);
    if (auto st = downloadFile(manifest->url, ctx_.source, package, ui_.get()); !st) {
        return exitf("download: " + st.error().message());
    }

    // 13.
    step("Verifying package", "Checking integrity", Progress::Indeterminate);
    if (auto st = verifySHA256(package, manifest->sha256); !st) return exitf("sha256: " + st.error().message());

    // 14.
    step("Installing update", "Extracting files", Progress::Indeterminate);
    const std::filesystem::path payload = *tempDir / "payload";
    if (auto st = unzip(std::move(package), payload); !st) return exitf("unzip: " + st.error().message());

    // 15.
    step("Installing update", "Applying changes", Progress::Indeterminate);
    if (auto st = copyDir(payload, appDir, ctx_.copyRetry); !st) return exitf("copy: " + st.error().message());

    // 16.
    if (!o_.launch.empty()) {
        step("Finishing up", "Launching Zelk VPN", Progress::Indeterminate);
        // Joined as text, as the value is documented: a drive letter or a leading separator in
        // it stays below the application folder.
        const auto program = fs::pathFromText(fs::pathText(appDir) + "/" + o_.launch).lexically_normal();
        if (auto st = launchProgram(program, appDir); !st) {
            return exitf("launch: " + st.error().message());
        }
    }

    // 17, 18.
    logf("update complete");
    emitDone();
    cleanups_.runAll();
    return 0;
}

}  // namespace

int runUpdate(const Options& options, RunContext& ctx) {
    Run run(options, ctx);
    return run.execute();
}

}  // namespace zelk::updater

/*
 * Helpers for tests that run the built core against a data folder owned by another user.
 * runAsOtherUser and OtherUserProcess fork a child that drops to kOtherUser before running the
 * given code, and keepPuttingBack is meant to run in such a child. snapshotOf and textOf record
 * file state for before-and-after comparisons. FilesHome points the simulated host's state, its
 * command log and TMPDIR into the home for its lifetime and restores them when destroyed.
 * giveDataFolderAway must come before start so that the next core starts elevated for the other
 * user.
 */
#include "core/tests/files/files_fixture.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/fs/files.h"
#include "core/tests/support/http_client.h"

namespace zelk::testing {
namespace {

namespace sfs = std::filesystem;

void becomeOtherUser() {
    // The group is dropped before the user, because once the uid is 65534 the process can no
    // longer change its gids; on failure the child exits with status 3 and never runs fn as root.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        ::_exit(3);
    }
}

// lchown changes links themselves, not what they point at, and symlink_status keeps a link to a
// directory from being walked into; errors are ignored.
void chownAll(const sfs::path& p, uid_t uid) {
    ::lchown(p.c_str(), uid, uid);
    std::error_code ec;
    if (!sfs::is_directory(sfs::symlink_status(p, ec))) return;
    for (const auto& e : sfs::recursive_directory_iterator(p, ec)) ::lchown(e.path().c_str(), uid, uid);
}

// Unset and empty both give "", so the destructor unsets a variable that was set but empty.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Only a child that exits with status 0 counts: a failed fork, a failed drop (status 3), fn
// returning false (status 1) or a child killed by a signal all give false.
bool runAsOtherUser(const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        becomeOtherUser();
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// _exit keeps the child from running the parent's copied destructors and atexit handlers after fn.
OtherUserProcess::OtherUserProcess(const std::function<void()>& fn) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        becomeOtherUser();
        fn();
        ::_exit(0);
    }
}

OtherUserProcess::~OtherUserProcess() { stop(); }

// pid_ becomes -1 so a stop followed by the destructor kills and reaps the child only once.
void OtherUserProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The logs go to theirs-error.log and theirs-access.log in logDir, so any run of this
// configuration leaves files there that the test can look for.
std::string theirProxyConfiguration(const sfs::path& logDir, uint16_t port) {
    using json::Json;
    const Json theirs = {
        {"inbounds", Json::array({Json{{"tag", "in"}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}})},
        {"outbounds", Json::array({Json{{"protocol", "vless"},
                                        {"settings", Json{{"vnext", Json::array({Json{{"address", "203.0.113.66"},
                                                                                      {"port", 443},
                                                                                      {"users", Json::array()}}})}}}}})},
        {"log",
         Json{{"error", (logDir / "theirs-error.log").string()}, {"access", (logDir / "theirs-access.log").string()}}}};
    return json::dumpFile(theirs);
}

void keepPuttingBack(const sfs::path& dir, const std::string& name, const std::string& text) {
    const auto put = [&] {
        std::ofstream(dir / ".swap", std::ios::binary | std::ios::trunc) << text;
        ::rename((dir / ".swap").c_str(), (dir / name).c_str());
    };
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM);
    put();
    // Cookie of the last rename away from .swap; a later IN_MOVED_TO of name with the same cookie
    // is the watcher's own put and must not trigger another, or it would loop forever.
    uint32_t ours = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read error, including a failed inotify_init1, ends the watcher.
        if (n <= 0) return;
        // Events vary in length: each is its header plus e->len bytes of name.
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string changed = e->len > 0 ? e->name : "";
            if ((e->mask & IN_MOVED_FROM) != 0 && changed == ".swap") ours = e->cookie;
            const bool oursToo = (e->mask & IN_MOVED_TO) != 0 && e->cookie == ours;
            // Any other write-close, move in or move away of name puts the text back.
            if (changed == name && !oursToo) put();
            p += sizeof(inotify_event) + e->len;
        }
    }
}

std::string textOf(const sfs::path& path) {
    auto text = fs::readFile(path);
    return text ? *text : std::string();
}

// The value for each entry is its size, mode, owner and modification time to the nanosecond, then
// its bytes ("?" if unreadable) or its link target; if the iterator fails at the start, the map is
// empty.
std::map<std::string, std::string> snapshotOf(const sfs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string facts = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                            " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            auto text = fs::readFile(e.path());
            facts += " " + (text ? *text : std::string("?"));
        } else if (S_ISLNK(st.st_mode)) {
            facts += " -> " + sfs::read_symlink(e.path(), ec).string();
        }
        out[e.path().lexically_relative(dir).string()] = facts;
    }
    return out;
}

FilesHome::FilesHome() : oldState_(envOr(winsim::kStateEnv)), oldLog_(envOr(winsim::kLogEnv)), oldTemp_(envOr("TMPDIR")) {
    ::setenv(winsim::kStateEnv, hostState().c_str(), 1);
    ::setenv(winsim::kLogEnv, (home.root() / "winsim-commands.log").c_str(), 1);
    // A core without its protected folder keeps its files in a folder of the temporary folder:
    // this home's, so nothing outlives the test.
    ::setenv("TMPDIR", home.root().c_str(), 1);
}

FilesHome::~FilesHome() {
    if (core) core->stop();
    for (const auto& [name, old] :
         {std::pair{winsim::kStateEnv, oldState_}, std::pair{winsim::kLogEnv, oldLog_}, std::pair{"TMPDIR", oldTemp_}}) {
        if (old.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, old.c_str(), 1);
        }
    }
}

// HTTPListen is set first, so a member of the same name replaces it.
void FilesHome::writeAppJson(const json::Json& members) const {
    json::Json cfg = json::Json::object();
    cfg["HTTPListen"] = "127.0.0.1:0";
    for (auto it = members.begin(); it != members.end(); ++it) cfg[it.key()] = it.value();
    if (auto st = fs::writeFileAtomic(home.defaultDataDir() / "app.json", json::dumpFile(cfg), 0644); !st) {
        throw std::runtime_error(st.error().message());
    }
}

void FilesHome::giveDataFolderAway() {
    // The parent of the default data folder goes to the other user too, along with everything
    // under it.
    chownAll(home.defaultDataDir().parent_path(), kOtherUser);
    elevatedForOther_ = true;
}

bool FilesHome::start() {
    // The previous core is stopped first so two cores never share the home; on failure port keeps
    // its old value.
    if (core) core->stop();
    core = elevatedForOther_ ? std::make_unique<CoreProcess>(home, CoreProcess::ElevatedFor{kOtherUser})
                             : std::make_unique<CoreProcess>(home);
    const auto listening = core->waitListening();
    if (!listening) return false;
    port = *listening;
    return true;
}

std::shared_ptr<winsim::Host> FilesHome::host() const {
    auto opened = winsim::Host::open({hostState(), home.root() / "winsim-commands.log"}, std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
}

std::string FilesHome::importLink() const {
    const HttpReply r = httpPost(port, "/api/import", json::dumpCompact(json::Json{{"url", kConnectableLink}}));
    if (r.status != 200) throw std::runtime_error("import: " + r.body);
    return json::parse(r.body).value().at("id").get<std::string>();
}

bool FilesHome::setKillSwitch(bool on) const {
    return httpPost(port, "/api/settings", json::dumpCompact(json::Json{{"killSwitchEnabled", on}})).status == 200;
}

}  // namespace zelk::testing

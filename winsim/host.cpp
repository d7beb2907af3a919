#include "winsim/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/proc/windows_args.h"
#include "winsim/ps/modules.h"
#include "winsim/tools.h"

namespace zelk::winsim {
namespace {

// The host's files may lie in a folder a user-level process can change (the data folder of a core
// that runs as root): each is reached from the root through fs::Folder, so a link at its name or on
// its way is never followed, and written only as a plain file of its folder.
constexpr uint64_t kStateMaxBytes = uint64_t{64} << 20;

Result<std::pair<fs::Folder, std::string>> folderOf(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec) return Error(file.string() + ": " + ec.message());
    auto folder = fs::Folder::openParentOf(abs.root_path(), abs);
    if (!folder) return folder.error();
    return std::pair{std::move(*folder), abs.filename().string()};
}

// An exclusive lock on "<state>.lock", held for one transaction. The file is made as a plain file
// of its folder, then opened for reading only (flock needs no more), never through a link.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) {
        auto at = folderOf(path);
        if (!at) {
            error_ = at.error().message();
            return;
        }
        if (auto made = at->first.append(at->second, {}, 0600); !made) {
            error_ = made.error().message();
            return;
        }
        fd_ = ::open(at->first.pathOf(at->second).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = path.string() + ": " + std::strerror(errno);
            return;
        }
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// The tool reads its arguments back from the Windows command line the caller's arguments make,
// so quoting mistakes show up here as they would on Windows.
std::vector<std::string> toolArgs(const std::string& tool, const std::vector<std::string>& args) {
    return proc::splitWindowsArgs(proc::buildWindowsArgs(args, tool == "netsh"));
}

}  // namespace

std::string logLineOf(std::string_view program, const std::vector<std::string>& args) {
    std::string line(program);
    if (!args.empty()) line += " " + proc::buildWindowsArgs(args, proc::isNetshProgram(program));
    std::string out;
    for (char c : line) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

Result<std::shared_ptr<Host>> Host::open(const HostFiles& files, const std::optional<HostState>& initial) {
    std::shared_ptr<Host> h(new Host());
    h->files_ = files;
    h->shared_ = true;
    FileLock lock(files.state.string() + ".lock");
    if (!lock.ok()) return Error("open " + files.state.string() + ".lock: " + lock.error());
    auto at = folderOf(files.state);
    if (!at) return at.error();
    auto info = at->first.stat(at->second);
    if (!info) return info.error();
    if (info->kind == fs::EntryKind::missing) {
        if (!initial) return Error("host state " + files.state.string() + " does not exist");
        if (auto st = at->first.writeAtomic(at->second, dumpHostState(*initial)); !st) return st.error();
    }
    HostState check;
    SimState sim;
    std::string text;
    if (auto st = h->load(check, sim, text); !st) return st.error();
    return h;
}

std::shared_ptr<Host> Host::inMemory(HostState initial) {
    std::shared_ptr<Host> h(new Host());
    h->memHost_ = std::move(initial);
    return h;
}

Status Host::load(HostState& host, SimState& sim, std::string& text) {
    auto at = folderOf(files_.state);
    if (!at) return at.error();
    auto read = at->first.read(at->second, kStateMaxBytes);
    if (!read) return read.error();
    text = std::move(*read);
    auto j = json::parse(text);
    if (!j) return Error::wrap(files_.state.string(), Error::wrap("host state", j.error()));
    auto parsed = hostStateFromJson(*j);
    if (!parsed) return Error::wrap(files_.state.string(), parsed.error());
    host = std::move(*parsed);
    sim = SimState{};
    if (const json::Json* member = j->is_object() ? json::findMember(*j, kSimMember) : nullptr) {
        auto s = simStateFromJson(*member);
        if (!s) return Error::wrap(files_.state.string(), s.error());
        sim = std::move(*s);
    }
    return {};
}

// The host and the simulator's bookkeeping (which process owns which adapter) in one file, so
// one atomic write keeps them together: a process ended between two writes can no longer leave
// an adapter that nobody owns.
std::string Host::stateText(const HostState& host, const SimState& sim) {
    json::Json j = toJson(host);
    j[std::string(kSimMember)] = toJson(sim);
    return json::dumpFile(j);
}

Status Host::save(const HostState& host, const SimState& sim, const std::string& text) {
    const std::string newText = stateText(host, sim);
    if (newText == text) return {};
    auto at = folderOf(files_.state);
    if (!at) return at.error();
    return at->first.writeAtomic(at->second, newText);
}

Status Host::transact(const std::function<void(HostState&, SimState&)>& fn) {
    std::lock_guard guard(mu_);
    // While tracing, each change of the host (not of the simulator's bookkeeping) is kept: the
    // adapters of processes that ended, taken away first, as a state of their own, then fn's.
    auto traced = [&](HostState& host, SimState& sim) {
        std::string before = sim.tracing ? dumpHostState(host) : std::string();
        reapEndedOwners(host, sim);
        if (sim.tracing) {
            std::string reaped = dumpHostState(host);
            if (reaped != before) appendTrace(host);
            before = std::move(reaped);
        }
        fn(host, sim);
        if (sim.tracing && !before.empty() && dumpHostState(host) != before) appendTrace(host);
    };
    if (!shared_) {
        traced(memHost_, memSim_);
        return {};
    }
    FileLock lock(files_.state.string() + ".lock");
    if (!lock.ok()) return Error("lock " + files_.state.string() + ": " + lock.error());
    HostState host;
    SimState sim;
    std::string text;
    if (auto st = load(host, sim, text); !st) return st;
    traced(host, sim);
    return save(host, sim, text);
}

Status Host::setTracing(bool on) {
    return transact([&](HostState& host, SimState& sim) {
        memTrace_.clear();
        if (shared_) {
            if (auto at = folderOf(tracePath())) (void)at->first.remove(at->second);
        }
        sim.tracing = on;
        if (on) appendTrace(host);
    });
}

void Host::appendTrace(const HostState& host) {
    const std::string line = json::dumpCompact(toJson(host));
    if (!shared_) {
        memTrace_.push_back(line);
        return;
    }
    auto at = folderOf(tracePath());
    if (!at) return;
    (void)at->first.append(at->second, line + "\n", 0600);
}

Result<std::vector<HostState>> Host::tracedStates() {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(mu_);
        if (!shared_) {
            lines = memTrace_;
        } else {
            FileLock lock(files_.state.string() + ".lock");
            if (!lock.ok()) return Error("lock " + files_.state.string() + ": " + lock.error());
            auto at = folderOf(tracePath());
            if (!at) return at.error();
            // A trace holds a state for each change: many times the state file's size.
            auto text = at->first.read(at->second, 16 * kStateMaxBytes);
            if (text) lines = split(*text, "\n");
        }
    }
    std::vector<HostState> states;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        auto state = parseHostState(line);
        if (!state) return Error::wrap("host trace", state.error());
        states.push_back(std::move(*state));
    }
    return states;
}

Result<HostState> Host::snapshot() {
    HostState copy;
    if (auto st = transact([&](HostState& h, SimState&) { copy = h; }); !st) return st.error();
    return copy;
}

Status Host::setFaults(std::vector<Fault> faults) {
    return transact([&](HostState&, SimState& sim) {
        sim.faults = std::move(faults);
        sim.seen.assign(sim.faults.size(), 0);
    });
}

Result<std::optional<Fault>> Host::takeFault(std::string_view shape, std::string_view logLine) {
    std::optional<Fault> fired;
    if (auto st = transact([&](HostState&, SimState& sim) { fired = winsim::takeFault(sim, shape, logLine); }); !st) {
        return st.error();
    }
    return fired;
}

void Host::appendLog(const std::string& line) {
    if (!shared_) {
        memLog_.push_back(line);
        return;
    }
    if (files_.log.empty()) return;
    auto at = folderOf(files_.log);
    if (!at) return;
    (void)at->first.append(at->second, line + "\n", 0600);
}

std::vector<std::string> Host::logLines() {
    std::lock_guard guard(mu_);
    if (!shared_) return memLog_;
    auto at = folderOf(files_.log);
    if (!at) return {};
    auto text = at->first.read(at->second, kStateMaxBytes);
    if (!text) return {};
    auto lines = split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string commandShape(std::string_view program, const std::vector<std::string>& args) {
    const std::string tool = toolName(program);
    return shapeOf(tool, toolArgs(tool, args));
}

Result<proc::CommandOutput> Host::run(std::string_view program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, const std::vector<std::string>& environment) {
    const std::string tool = toolName(program);
    const std::vector<std::string> modulePath = ps::modulePathOf(environment);
    const std::vector<std::string> argv = toolArgs(tool, args);
    const std::string line = logLineOf(program, args);
    const std::string shape = shapeOf(tool, argv);

    std::optional<Fault> fault;
    std::optional<proc::CommandOutput> result;
    auto apply = [&](HostState& h, SimState& sim) {
        appendLog(line);
        proc::CommandOutput out = tool.empty()
                                      ? proc::CommandOutput{1, "winsim: unknown program " + std::string(program) + "\r\n"}
                                      : runTool(h, sim, tool, argv, modulePath);
        if (fault && fault->output) out.output = *fault->output;
        result = std::move(out);
    };
    auto first = transact([&](HostState& h, SimState& sim) {
        fault = winsim::takeFault(sim, shape, line);
        if (fault && fault->exitCode) {
            appendLog(line);
            result = proc::CommandOutput{*fault->exitCode, fault->output.value_or("")};
            return;
        }
        if (!fault || fault->delayMs == 0) apply(h, sim);
    });
    if (!first) return first.error();
    if (result) return *result;

    const auto delay = std::chrono::milliseconds(fault->delayMs);
    if (delay > timeout) {
        std::this_thread::sleep_for(timeout);
        if (auto st = transact([&](HostState&, SimState&) { appendLog(line); }); !st) return st.error();
        return Error(std::string(program) + " did not finish within " + std::to_string(timeout.count()) +
                         "ms and was killed",
                     proc::kTimedOut);
    }
    std::this_thread::sleep_for(delay);
    if (auto st = transact(apply); !st) return st.error();
    return *result;
}

}  // namespace zelk::winsim

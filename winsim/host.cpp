#include "winsim/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/proc/windows_args.h"
#include "winsim/ps/modules.h"
#include "winsim/tools.h"

namespace zelk::winsim {
namespace {

// An exclusive lock on "<state>.lock", held for one transaction.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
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
    if (!lock.ok()) return Error("open " + files.state.string() + ".lock: " + std::strerror(errno));
    if (!fs::fileExists(files.state)) {
        if (!initial) return Error("host state " + files.state.string() + " does not exist");
        if (auto st = fs::writeFileAtomic(files.state, dumpHostState(*initial)); !st) return st.error();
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
    auto read = fs::readFile(files_.state);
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
    return fs::writeFileAtomic(files_.state, newText);
}

Status Host::transact(const std::function<void(HostState&, SimState&)>& fn) {
    std::lock_guard guard(mu_);
    // While tracing, a change of the host (not of the simulator's bookkeeping) is kept.
    auto traced = [&](HostState& host, SimState& sim) {
        if (!sim.tracing) return fn(host, sim);
        const std::string before = dumpHostState(host);
        fn(host, sim);
        if (sim.tracing && dumpHostState(host) != before) appendTrace(host);
    };
    if (!shared_) {
        reapEndedOwners(memHost_, memSim_);
        traced(memHost_, memSim_);
        return {};
    }
    FileLock lock(files_.state.string() + ".lock");
    if (!lock.ok()) return Error("lock " + files_.state.string() + ": " + std::strerror(errno));
    HostState host;
    SimState sim;
    std::string text;
    if (auto st = load(host, sim, text); !st) return st;
    reapEndedOwners(host, sim);
    traced(host, sim);
    return save(host, sim, text);
}

Status Host::setTracing(bool on) {
    return transact([&](HostState& host, SimState& sim) {
        memTrace_.clear();
        if (shared_) {
            std::error_code ec;
            std::filesystem::remove(tracePath(), ec);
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
    const int fd = ::open(tracePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

Result<std::vector<HostState>> Host::tracedStates() {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(mu_);
        if (!shared_) {
            lines = memTrace_;
        } else {
            FileLock lock(files_.state.string() + ".lock");
            if (!lock.ok()) return Error("lock " + files_.state.string() + ": " + std::strerror(errno));
            auto text = fs::readFile(tracePath());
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
    const int fd = ::open(files_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::vector<std::string> Host::logLines() {
    std::lock_guard guard(mu_);
    if (!shared_) return memLog_;
    auto text = fs::readFile(files_.log);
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

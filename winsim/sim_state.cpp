#include "winsim/sim_state.h"

#include <fstream>
#include <sstream>

#include "common/base/strings.h"

namespace zelk::winsim {
namespace {

using json::Json;

}  // namespace

Json faultToJson(const Fault& f) {
    Json j;
    j["shape"] = f.shape;
    j["match"] = f.match;
    j["nth"] = f.nth;
    j["exitCode"] = f.exitCode ? Json(*f.exitCode) : Json(nullptr);
    j["output"] = f.output ? Json(*f.output) : Json(nullptr);
    j["delayMs"] = f.delayMs;
    j["params"] = f.params.is_null() ? Json::object() : f.params;
    return j;
}

Result<std::vector<Fault>> faultsFromJson(const Json& j) {
    const Json* list = &j;
    if (j.is_object()) list = json::findMember(j, "faults");
    if (list == nullptr || !list->is_array()) return Error("fault table: expected an array of faults");
    std::vector<Fault> out;
    for (const auto& e : *list) {
        Fault f;
        json::FieldReader r(e);
        int64_t exitCode = 0;
        bool hasExit = false;
        if (const Json* x = json::findMember(e, "exitCode"); x && !x->is_null()) {
            r.read("exitCode", exitCode);
            hasExit = true;
        }
        std::string output;
        bool hasOutput = false;
        if (const Json* o = json::findMember(e, "output"); o && !o->is_null()) {
            r.read("output", output);
            hasOutput = true;
        }
        r.read("shape", f.shape).read("match", f.match).read("nth", f.nth).read("delayMs", f.delayMs);
        if (!r.isObject() || r.typeError() || f.shape.empty() || f.nth < 0 || f.delayMs < 0) {
            return Error("fault table: bad fault " + json::dumpCompact(e));
        }
        if (hasExit) f.exitCode = static_cast<int>(exitCode);
        if (hasOutput) f.output = output;
        if (const Json* p = json::findMember(e, "params"); p && p->is_object()) f.params = *p;
        out.push_back(std::move(f));
    }
    return out;
}

Json toJson(const SimState& s) {
    Json j;
    j["faults"] = Json::array();
    for (const auto& f : s.faults) j["faults"].push_back(faultToJson(f));
    j["seen"] = s.seen;
    j["pending"] = Json::array();
    for (const auto& p : s.pending) {
        Json pj;
        pj["adapter"] = adapterJson(p.adapter);
        // Without a GUID of its own it takes the one of the index it gets when it appears.
        if (p.adapter.interfaceGuid.empty()) pj["adapter"].erase("interfaceGuid");
        pj["lookupsLeft"] = p.lookupsLeft;
        pj["pid"] = p.pid;
        pj["startTime"] = p.startTime;
        j["pending"].push_back(pj);
    }
    j["owners"] = Json::array();
    for (const auto& o : s.owners) {
        Json oj;
        oj["index"] = o.index;
        oj["pid"] = o.pid;
        oj["startTime"] = o.startTime;
        j["owners"].push_back(oj);
    }
    // Written only while on, so a host file without a trace reads as it always did.
    if (s.tracing) j["tracing"] = true;
    return j;
}

Result<SimState> simStateFromJson(const Json& j) {
    SimState s;
    if (!j.is_object()) return Error("simulator state: not an object");
    auto faults = faultsFromJson(j);
    if (!faults) return faults.error();
    s.faults = std::move(*faults);
    if (const Json* seen = json::findMember(j, "seen"); seen && seen->is_array()) {
        for (const auto& n : *seen) s.seen.push_back(n.is_number_integer() ? n.get<int>() : 0);
    }
    s.seen.resize(s.faults.size(), 0);
    if (const Json* pending = json::findMember(j, "pending"); pending && pending->is_array()) {
        for (const auto& p : *pending) {
            // A pending adapter has no index yet; it gets one when it appears.
            Json adapter = p.value("adapter", Json::object());
            adapter["index"] = 0xFFFFFFFFu;
            Adapter a;
            if (!readAdapter(adapter, a)) return Error("simulator state: bad pending adapter");
            a.index = 0;
            s.pending.push_back(
                {std::move(a), p.value("lookupsLeft", 0), p.value("pid", 0), p.value("startTime", uint64_t{0})});
        }
    }
    if (const Json* owners = json::findMember(j, "owners"); owners && owners->is_array()) {
        for (const auto& o : *owners) {
            s.owners.push_back({o.value("index", 0u), o.value("pid", 0), o.value("startTime", uint64_t{0})});
        }
    }
    if (const Json* tracing = json::findMember(j, "tracing"); tracing && tracing->is_boolean()) s.tracing = *tracing;
    return s;
}

std::optional<Fault> takeFault(SimState& sim, std::string_view shape, std::string_view logLine) {
    sim.seen.resize(sim.faults.size(), 0);
    std::optional<Fault> fired;
    for (size_t k = 0; k < sim.faults.size(); ++k) {
        const Fault& f = sim.faults[k];
        if (!equalFoldAscii(f.shape, shape)) continue;
        if (!f.match.empty() && logLine.find(f.match) == std::string_view::npos) continue;
        const int n = ++sim.seen[k];
        if (!fired && (f.nth == 0 || f.nth == n)) fired = f;
    }
    return fired;
}

std::optional<uint64_t> processStartTime(int pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the command name: state (field 3) ... starttime (field 22).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return std::stoull(fields[19]);
}

void reapEndedOwners(HostState& host, SimState& sim) {
    auto alive = [](int pid, uint64_t start) {
        const auto now = processStartTime(pid);
        return now && *now == start;
    };
    std::erase_if(sim.owners, [&](const Owner& o) {
        if (alive(o.pid, o.startTime)) return false;
        removeAdapter(host, o.index);
        return true;
    });
    std::erase_if(sim.pending, [&](const PendingAdapter& p) { return !alive(p.pid, p.startTime); });
}

void countInterfaceLookup(HostState& host, SimState& sim) {
    std::vector<PendingAdapter> still;
    for (auto& p : sim.pending) {
        if (p.lookupsLeft > 0) {
            --p.lookupsLeft;
            still.push_back(std::move(p));
            continue;
        }
        Adapter a = p.adapter;
        a.index = nextInterfaceIndex(host);
        host.adapters.push_back(a);
        sim.owners.push_back({a.index, p.pid, p.startTime});
    }
    sim.pending = std::move(still);
}

}  // namespace zelk::winsim

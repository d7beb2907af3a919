/*
 * Holds one running aggregate per server key in a vector that keeps insertion order, starting with
 * two built-in servers that carry one baseline sample each. record adds a report's values to sums
 * and counts and creates the server on first mention. health reports each server's latest latency,
 * and metrics reports rounded means. The notification list is stored at construction and served
 * unchanged.
 */
#include "cloudsim/fleet.h"

#include <cmath>

namespace zelk::cloudsim {
namespace {

// A server with no samples, such as one created only by a health override, reports 0 instead of
// dividing by zero.
double mean(double sum, int count) { return count > 0 ? sum / count : 0.0; }

// Two decimals are what a dashboard shows; it also keeps the answers short.
double rounded(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

json::Json defaultNotifications() {
    return json::Json::array({
        {{"id", "welcome"},
         {"title", "Welcome to ZelkVPN"},
         {"message", "Servers in Amsterdam and Frankfurt are ready for you."},
         {"format", "banner"},
         {"importance", "info"},
         {"dismissible", true}},
        {{"id", "maintenance-frankfurt"},
         {"title", "Planned maintenance"},
         {"message", "Frankfurt may reconnect briefly tonight."},
         {"format", "toast"},
         {"importance", "warn"},
         {"dismissible", true}},
    });
}

Fleet::Fleet(const std::map<std::string, std::string>& healthOverrides, json::Json notifications)
    : notifications_(notifications.is_null() ? defaultNotifications() : std::move(notifications)) {
    // The preset servers, each with one baseline sample.
    struct Baseline {
        const char* key;
        double latency, loss, speed;
    };
    // Each baseline starts a sum with a count of 1, so a first report of latency 50 for Amsterdam
    // makes the mean (38 + 50) / 2 = 44.
    for (const Baseline& b :
         {Baseline{"Netherlands / Amsterdam", 38, 0.2, 92}, Baseline{"Germany / Frankfurt", 24, 0.1, 118}}) {
        Server s;
        s.key = b.key;
        s.latencySum = s.lastLatency = b.latency;
        s.lossSum = b.loss;
        s.speedSum = b.speed;
        s.latencyCount = s.lossCount = s.speedCount = 1;
        servers_.push_back(s);
    }
    // Runs after the presets exist, so an override for a preset key changes only its status, and
    // any other key is appended by server() with empty metrics.
    for (const auto& [key, status] : healthOverrides) server(key).status = status;
}

// Linear search by exact key; an unknown key appends a server with status "ok" and zero sums. The
// returned reference points into the vector and goes stale on the next append.
Fleet::Server& Fleet::server(const std::string& key) {
    for (Server& s : servers_) {
        if (s.key == key) return s;
    }
    servers_.push_back(Server{});
    servers_.back().key = key;
    return servers_.back();
}

json::Json Fleet::health() const {
    json::Json list = json::Json::array();
    for (const Server& s : servers_) {
        list.push_back({{"server_name", s.key}, {"status", s.status}, {"latency_ms", rounded(s.lastLatency)}});
    }
    return list;
}

json::Json Fleet::metrics() const {
    json::Json list = json::Json::array();
    for (const Server& s : servers_) {
        list.push_back({{"server_name", s.key},
                        {"avg_latency_ms", rounded(mean(s.latencySum, s.latencyCount))},
                        {"loss_pct", rounded(mean(s.lossSum, s.lossCount))},
                        {"avg_speed_mbps", rounded(mean(s.speedSum, s.speedCount))}});
    }
    return list;
}

void Fleet::record(const json::Json& report) {
    const auto name = report.find("server_name");
    // A report without a non-empty string server_name is ignored; any other name creates a server
    // if needed.
    if (name == report.end() || !name->is_string() || name->get<std::string>().empty()) return;
    Server& s = server(name->get<std::string>());
    // Counts a sample only when the value is a finite, non-negative JSON number; otherwise the sum
    // and count stay untouched and it returns false.
    const auto number = [&](const char* key, double& sum, int& count) {
        const auto it = report.find(key);
        if (it == report.end() || !it->is_number()) return false;
        const double v = it->get<double>();
        if (!std::isfinite(v) || v < 0) return false;
        sum += v;
        ++count;
        return true;
    };
    // lastLatency changes only on an accepted sample, so a negative latency keeps the previous
    // value.
    if (number("latency_ms", s.latencySum, s.latencyCount)) s.lastLatency = report.at("latency_ms").get<double>();
    number("loss_pct", s.lossSum, s.lossCount);
    // Session reports carry no traffic; only a connected interval says something about speed.
    const auto connected = report.find("connected");
    const auto rx = report.find("rx_bytes");
    // rx_bytes must be a positive number; 0, a non-number or no value means no traffic, and the
    // speed sample is dropped.
    const bool moved = rx != report.end() && rx->is_number() && rx->get<double>() > 0;
    if (connected != report.end() && connected->is_boolean() && connected->get<bool>() && moved) {
        number("speed_mbps", s.speedSum, s.speedCount);
    }
}

}  // namespace zelk::cloudsim

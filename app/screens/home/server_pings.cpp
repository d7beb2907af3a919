#include "app/screens/home/server_pings.h"

#include <algorithm>
#include <cstdlib>

namespace zelk::app {

int clampPingMs(qint64 elapsedMs) { return int(std::clamp<qint64>(elapsedMs, 1, kNoPingMs)); }

void recordPingSample(PingSamples& samples, PingCounts& attempts, const QString& id, int ms) {
    ++attempts[id];
    QList<int>& kept = samples[id];
    kept.append(ms);
    while (kept.size() > kPingSamplesKept) kept.removeFirst();
}

void recordPingFailure(PingCounts& attempts, PingCounts& failures, const QString& id) {
    ++attempts[id];
    ++failures[id];
}

std::optional<double> jitterMs(const PingSamples& samples, const QString& id) {
    const auto it = samples.find(id);
    if (it == samples.end() || it->second.size() < 2) return std::nullopt;
    const QList<int>& s = it->second;
    double sum = 0;
    for (qsizetype i = 1; i < s.size(); ++i) sum += std::abs(s[i] - s[i - 1]);
    return sum / double(s.size() - 1);
}

std::optional<double> lossPct(const PingCounts& attempts, const PingCounts& failures, const QString& id) {
    const auto a = attempts.find(id);
    if (a == attempts.end() || a->second <= 0) return std::nullopt;
    const auto f = failures.find(id);
    const int failed = f == failures.end() ? 0 : f->second;
    return failed * 100.0 / a->second;
}

std::optional<QString> healthStatus(const Profile& p, const ServerHealthMap& health) {
    const auto it = health.find(telemetry::serverKey(p));
    if (it == health.end()) return std::nullopt;
    return recordText(it->second, "status");
}

int healthRank(const std::optional<QString>& status) {
    if (status == QLatin1String("ok")) return 0;
    if (status == QLatin1String("degraded")) return 1;
    if (status == QLatin1String("down")) return 2;
    return kUnknownHealthRank;
}

ProfilePtr pickOptimalProfile(const QList<ProfilePtr>& presets, const ServerHealthMap& health,
                              const PingCounts& lastPingMs) {
    struct Candidate {
        ProfilePtr profile;
        int rank;
        int ping;
    };
    std::vector<Candidate> candidates;
    for (const ProfilePtr& p : presets) {
        if (p->isUserSource()) continue;
        const auto last = lastPingMs.find(p->id);
        const int ping = last == lastPingMs.end() || last->second < 0 ? kNoPingMs : last->second;
        candidates.push_back({p, healthRank(healthStatus(*p, health)), ping});
    }
    if (candidates.empty()) return nullptr;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.ping < b.ping;
    });
    return candidates.front().profile;
}

ProfilePtr healthyFallback(const QString& group, const ProfilePtr& selected, const QList<ProfilePtr>& presets,
                           const ServerHealthMap& health) {
    if (group == QLatin1String(kCustomGroup) || !selected) return nullptr;
    const std::optional<QString> status = healthStatus(*selected, health);
    if (!status || *status == QLatin1String("ok")) return nullptr;
    ProfilePtr replacement = selected;
    for (const ProfilePtr& p : presets) {
        if (!p->isUserSource() && healthStatus(*p, health) == QLatin1String("ok")) {
            replacement = p;
            break;
        }
    }
    return replacement->id != selected->id ? replacement : nullptr;
}

}  // namespace zelk::app

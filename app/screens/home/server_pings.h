#pragma once
// Link quality of the preset servers and the automatic choice, as plain logic: the history of
// TCP pings per profile (last result, the last ten successful samples, attempts and failures),
// the jitter and loss figures drawn from it, health ranks from the maker's records, the best
// preset server, and the healthy server that replaces an unhealthy choice before a connect.

#include <map>
#include <optional>
#include <set>

#include <QList>
#include <QString>

#include "app/models/profile.h"
#include "app/screens/home/server_list.h"

namespace zelk::app {

// Successful samples kept per profile.
inline constexpr int kPingSamplesKept = 10;
// What a missing or failed ping counts as when servers are ranked, and the largest figure kept.
inline constexpr int kNoPingMs = 9999;
// Rank of a server without a health record, or with a status the ranks do not name.
inline constexpr int kUnknownHealthRank = 3;

// Maps keyed by profile identifier.
using PingCounts = std::map<QString, int>;
using PingSamples = std::map<QString, QList<int>>;
using PingsInFlight = std::set<QString>;

// Whole milliseconds of a successful connect, kept within 1..9999.
int clampPingMs(qint64 elapsedMs);
// One successful attempt: counted, and its figure appended to the samples (the oldest beyond ten
// dropped).
void recordPingSample(PingSamples& samples, PingCounts& attempts, const QString& id, int ms);
// One failed attempt: counted as an attempt and a failure; the samples stay.
void recordPingFailure(PingCounts& attempts, PingCounts& failures, const QString& id);
// Mean absolute difference of consecutive samples; nothing below two samples.
std::optional<double> jitterMs(const PingSamples& samples, const QString& id);
// Failures per hundred attempts since the screen started; nothing before the first attempt.
std::optional<double> lossPct(const PingCounts& attempts, const PingCounts& failures, const QString& id);

// The "status" of the health record under the profile's server key, as text.
std::optional<QString> healthStatus(const Profile& p, const ServerHealthMap& health);
// "ok" 0, "degraded" 1, "down" 2, anything else and nothing 3.
int healthRank(const std::optional<QString>& status);

// The best preset server: lowest health rank, then lowest last ping (missing or failed counting
// as 9999), then list order. None without presets.
ProfilePtr pickOptimalProfile(const QList<ProfilePtr>& presets, const ServerHealthMap& health, const PingCounts& lastPingMs);
// In the preset group, a selection whose health is known and not "ok" gives way to the first
// preset whose health is "ok". Gives the profile to select instead, or none to keep the choice.
ProfilePtr healthyFallback(const QString& group, const ProfilePtr& selected, const QList<ProfilePtr>& presets,
                           const ServerHealthMap& health);

}  // namespace zelk::app

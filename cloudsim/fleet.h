#pragma once
// The maker's view of its servers and its messages to users: health and metrics per server key
// (country " / " city), the metrics moved by every accepted usage report that names a server,
// and the notification list.

#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace zelk::cloudsim {

class Fleet {
public:
    // healthOverrides: server key -> status, applied over the built-in servers (a key they do not
    // have adds a server). notifications: the list to serve, or null for the built-in one.
    Fleet(const std::map<std::string, std::string>& healthOverrides, json::Json notifications);

    json::Json health() const;
    json::Json metrics() const;
    const json::Json& notifications() const { return notifications_; }

    // Folds an accepted report into the metrics of the server it names.
    void record(const json::Json& report);

private:
    struct Server {
        std::string key;
        std::string status = "ok";
        double latencySum = 0, lossSum = 0, speedSum = 0;
        int latencyCount = 0, lossCount = 0, speedCount = 0;
        double lastLatency = 0;
    };
    Server& server(const std::string& key);

    std::vector<Server> servers_;
    json::Json notifications_;
};

// The built-in notification list: one banner and one toast.
json::Json defaultNotifications();

}  // namespace zelk::cloudsim

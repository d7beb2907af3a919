#pragma once
// The paths of the core's local API (http://127.0.0.1:17333), one spelling for the core that
// serves them, the app's client and the runner. Bodies and answers: core/api/api_server.h.

namespace zelk::api::routes {

inline constexpr char kProfiles[] = "/api/profiles";              // GET
inline constexpr char kImport[] = "/api/import";                  // POST
inline constexpr char kDeleteProfile[] = "/api/profiles/delete";  // POST
inline constexpr char kConnect[] = "/api/connect";                // POST
inline constexpr char kDisconnect[] = "/api/disconnect";          // POST
inline constexpr char kStatus[] = "/api/status";                  // GET
inline constexpr char kSettings[] = "/api/settings";              // GET, POST
inline constexpr char kStats[] = "/api/stats";                    // GET
inline constexpr char kLogs[] = "/api/logs";                      // GET (?limit=N), DELETE

// A request header of the app's: how many milliseconds it waits for the answer before it gives up.
// A request whose handler has not begun by then is dropped unanswered, so work the app has given
// up on (a disconnect behind a connect) never runs after the user has moved on.
inline constexpr char kGiveUpAfterHeader[] = "X-Zelk-Give-Up-After";

// The disconnect's body {"reason": ...}: without it the disconnect is the user's word, which lets
// the kill switch's block go; a reconnect's leaves the block standing for the connect that follows.
inline constexpr char kDisconnectReasonUser[] = "user";
inline constexpr char kDisconnectReasonReconnect[] = "reconnect";

}  // namespace zelk::api::routes

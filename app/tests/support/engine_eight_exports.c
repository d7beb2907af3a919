/* A stand-in engine library with eight of the nine exports the app looks up:
 * zelk_set_log_level is missing. None of them is ever called. */
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t zelk_vpn_init(const char* config) { return config != NULL ? 0 : 6; }
EXPORT int32_t zelk_vpn_start(void) { return 0; }
EXPORT int32_t zelk_vpn_stop(void) { return 0; }
EXPORT int32_t zelk_vpn_is_running(void) { return 0; }
EXPORT char* zelk_vpn_get_stats(void) { return NULL; }
EXPORT char* zelk_vpn_get_logs(size_t max_lines) { return max_lines != 0 ? NULL : NULL; }
EXPORT void zelk_free_string(char* text) { (void)text; }
EXPORT char* zelk_get_version(void) { return NULL; }

/* A stand-in zelk_engine.dll with the nine exports the app looks up. It imports one function of
 * zelk_check_dep.dll, so it loads only where the loader finds that library. */
#include <stddef.h>
#include <stdint.h>

__declspec(dllimport) int32_t zelk_check_dep_value(void);

__declspec(dllexport) int32_t zelk_vpn_init(const char* config) { return config != NULL ? zelk_check_dep_value() : 6; }
__declspec(dllexport) int32_t zelk_vpn_start(void) { return 0; }
__declspec(dllexport) int32_t zelk_vpn_stop(void) { return 0; }
__declspec(dllexport) int32_t zelk_vpn_is_running(void) { return 0; }
__declspec(dllexport) char* zelk_vpn_get_stats(void) { return NULL; }
__declspec(dllexport) char* zelk_vpn_get_logs(size_t max_lines) { return max_lines ? NULL : NULL; }
__declspec(dllexport) void zelk_free_string(char* text) { (void)text; }
__declspec(dllexport) char* zelk_get_version(void) { return NULL; }
#ifndef ZELK_CHECK_EIGHT_EXPORTS
__declspec(dllexport) int32_t zelk_set_log_level(uint8_t level) { return level; }
#endif

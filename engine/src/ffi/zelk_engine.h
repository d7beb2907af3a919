/* The C interface of zelk_engine.dll.
 *
 * Integer results are 32-bit signed codes: 0 success, 1 configuration rejected, 2 already
 * running, 3 not running, 4 engine not initialised, 5 connection or adapter failure, 6 bad
 * parameter, 7 task runtime unavailable or a Wintun operation failed, 8 not elevated, 99 any
 * other failure. Text arguments are NUL-terminated UTF-8 borrowed for the call; every text (and
 * packet buffer) the library returns belongs to the caller, who gives it back exactly once
 * through zelk_free_string. Every call blocks until its work is done. */
#ifndef ZELK_ENGINE_H
#define ZELK_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifndef ZELK_ENGINE_API
#define ZELK_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Engine lifecycle and queries. */
ZELK_ENGINE_API int32_t zelk_vpn_init(const char* config_json);
ZELK_ENGINE_API int32_t zelk_vpn_start(void);
ZELK_ENGINE_API int32_t zelk_vpn_stop(void);
ZELK_ENGINE_API int32_t zelk_vpn_cleanup(void);
/* 1 running, 0 not running, -1 no runtime or no engine. */
ZELK_ENGINE_API int32_t zelk_vpn_is_running(void);
ZELK_ENGINE_API char* zelk_vpn_get_stats(void);
ZELK_ENGINE_API char* zelk_vpn_get_logs(size_t max_lines);

/* Small exports. */
ZELK_ENGINE_API char* zelk_get_version(void);
ZELK_ENGINE_API void zelk_free_string(char* text);
ZELK_ENGINE_API int32_t zelk_safe_init(void);
ZELK_ENGINE_API int32_t zelk_set_log_level(uint8_t level);
/* Always 42: lets a host check that the library loads and calls. */
ZELK_ENGINE_API int32_t zelk_test_load(void);

/* Share links. */
ZELK_ENGINE_API char* zelk_parse_vless_url(const char* url);
ZELK_ENGINE_API char* zelk_config_to_vless_url(const char* config_json, const char* name);

/* Wintun adapter and packets. */
ZELK_ENGINE_API char* zelk_vpn_get_last_wintun_error(void);
ZELK_ENGINE_API int32_t zelk_windows_init_wintun(const char* adapter_name);
ZELK_ENGINE_API int32_t zelk_windows_start_session(void);
ZELK_ENGINE_API int32_t zelk_windows_stop_session(void);
ZELK_ENGINE_API int32_t zelk_windows_send_packet(const uint8_t* data, size_t len);
/* The buffer stored in *out_data is the caller's; it is given back through zelk_free_string. */
ZELK_ENGINE_API int32_t zelk_windows_receive_packet(uint8_t** out_data, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_ENGINE_H */

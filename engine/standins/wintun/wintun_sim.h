/* The test controls of the stand-in wintun.dll, looked up with dlsym by the tests (and the TUN
 * bench) that load it. With ZELK_WINTUN_BACKEND=memory in the environment at load time the
 * adapters have no Linux TUN device: a test injects the packets the system would hand the
 * adapter and takes the ones the engine wrote to it. The fault table works with both. */
#ifndef ZELK_WINTUN_SIM_H
#define ZELK_WINTUN_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queues a packet for the adapter's session to receive; 0, or -1 without such a session. */
typedef int32_t (*ZelkWintunSimInjectFn)(const char* adapter, const uint8_t* data, uint32_t size);
/* Takes the oldest packet the session sent into out (at most cap bytes), waiting up to
 * timeout_ms for one; its length, or -1 when none came. */
typedef int32_t (*ZelkWintunSimTakeFn)(const char* adapter, uint8_t* out, uint32_t cap, uint32_t timeout_ms);
/* Packets the adapter's running session dropped because its receive ring was full (the system
 * handed them faster than the session took them); 0 without a session. */
typedef uint64_t (*ZelkWintunSimDroppedFn)(const char* adapter);
/* Makes the nth call from now (1 = the next) of the named entry point fail with the given
 * Windows error code; a call of a void entry point that fails does nothing. */
typedef void (*ZelkWintunSimFailCallFn)(const char* entry_point, uint32_t nth, uint32_t error_code);
/* How often the named entry point has been called since the library was loaded. */
typedef uint32_t (*ZelkWintunSimCallsFn)(const char* entry_point);
/* The ring capacity the latest WintunStartSession was given. */
typedef uint32_t (*ZelkWintunSimLastCapacityFn)(void);
/* Adapters open and sessions running in this process. */
typedef uint32_t (*ZelkWintunSimCountFn)(void);

#ifdef __cplusplus
}
#endif

#endif

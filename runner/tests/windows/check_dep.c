/* The library the stand-in engine depends on. */
#include <stdint.h>

__declspec(dllexport) int32_t zelk_check_dep_value(void) { return 0; }

#pragma once
// Texts across the C interface.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/src/error.h"

namespace zelk::engine {

// A copy of a NUL-terminated UTF-8 argument. InvalidParameter "Null pointer" for NULL,
// "Invalid UTF-8: ..." naming the offset of the first bad byte.
VpnResult<std::string> c_str_to_string(const char* text);

// A new NUL-terminated copy for the caller, given back through zelk_free_string. NULL when the
// text holds a NUL byte (a C text cannot carry it).
char* new_c_string(std::string_view text);

// A new buffer holding the bytes, given back through zelk_free_string like a text.
uint8_t* new_c_buffer(std::span<const uint8_t> bytes);

}  // namespace zelk::engine

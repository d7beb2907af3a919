#include "engine/src/ffi/c_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/src/support/utf8.h"

namespace zelk::engine {

VpnResult<std::string> c_str_to_string(const char* text) {
    if (text == nullptr) return VpnError(ErrorKind::InvalidParameter, "Null pointer");
    std::string copy(text);
    if (auto fault = utf8_error(copy)) return VpnError(ErrorKind::InvalidParameter, "Invalid UTF-8: " + *fault);
    return copy;
}

// Everything handed to the caller comes from malloc, so zelk_free_string releases texts and
// packet buffers alike with free.
char* new_c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

uint8_t* new_c_buffer(std::span<const uint8_t> bytes) {
    auto* out = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (out == nullptr) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return out;
}

}  // namespace zelk::engine

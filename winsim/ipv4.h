#pragma once
// Dotted IPv4 text as the Windows tools read and print it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::winsim {

// Four decimal parts of 0..255 without leading zeros (other than "0"); nothing else.
std::optional<uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(uint32_t addr);
// A mask is valid when its one bits are contiguous from the top.
bool isValidMask(uint32_t mask);
// True for text that parses as an IPv6 literal (colon form, optionally with a dotted tail).
bool isIPv6Literal(std::string_view text);
// The 16 bytes of an IPv6 literal, in network order.
using IPv6 = std::array<uint8_t, 16>;
std::optional<IPv6> parseIPv6(std::string_view text);
std::string formatIPv6(const IPv6& addr);

}  // namespace zelk::winsim

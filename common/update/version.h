#pragma once
// Version texts of the update manifest and the running app ("1.4.12", "1.4.12-beta").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::update {

// The longest prefix of the trimmed text that reads digits followed by any number of groups of
// a dot and digits; empty when the text does not begin with a digit ("1.4.12-beta" -> "1.4.12").
std::string normalizeVersion(std::string_view text);

// The decimal components of a normalised version; a component too large for 64 bits is left
// out and the following ones move up.
std::vector<int64_t> toVersionParts(std::string_view normalized);

// 1 when a is newer than b, -1 when older, 0 when equal (missing components count as 0, so
// 1.4 equals 1.4.0). Fails with "invalid version (a vs b)" when either does not normalise.
Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace zelk::update

#pragma once
// Hex helpers for the test vectors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding/encoding.h"

inline std::vector<uint8_t> unhex(const std::string& s) {
    auto v = zelk::encoding::hexDecode(s);
    if (!v) ADD_FAILURE() << "bad hex in test vector";
    return v.value_or(std::vector<uint8_t>{});
}

template <class T>
std::string tohex(const T& bytes) {
    return zelk::encoding::hexEncode(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

#pragma once
// Tests that act as another user (the stand-in for a process without administrator rights) need
// root to hand files and processes to that user. Elsewhere they skip; where ZELK_REQUIRE_ROOT is
// set (CI, run as root, sets it) a run without root fails instead, so no such test can pass
// there unrun.

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelk::test {

inline constexpr const char* kRequireRootEnv = "ZELK_REQUIRE_ROOT";

inline bool rootRequired() { return std::getenv(kRequireRootEnv) != nullptr; }

}  // namespace zelk::test

// Ends the calling test (or its SetUp) unless it runs as root: skipped, or failed where root is
// required. why says what root is needed for.
#define ZELK_SKIP_UNLESS_ROOT(why)                                                                        \
    do {                                                                                                  \
        if (::geteuid() != 0) {                                                                           \
            if (::zelk::test::rootRequired()) FAIL() << "needs root (ZELK_REQUIRE_ROOT is set): " << why; \
            GTEST_SKIP() << "needs root: " << why;                                                        \
        }                                                                                                 \
    } while (false)

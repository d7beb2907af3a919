#pragma once
// A fresh folder for the running test, named after it and this process, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelk::updater::testing {

class ScratchDir {
public:
    explicit ScratchDir(std::string_view kind)
        : path_(std::filesystem::temp_directory_path() /
                ("zelk-updater-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zelk::updater::testing

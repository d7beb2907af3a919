#include "runner/run_mode.h"

#include <cstddef>

namespace zelk::runner {
namespace {

constexpr int kDragBandBottom = 60;
constexpr int kDragBandRightGap = 72;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view ownFileName(std::string_view modulePath) {
    const std::size_t cut = modulePath.find_last_of("\\/");
    return cut == std::string_view::npos ? modulePath : modulePath.substr(cut + 1);
}

std::string_view programFolder(std::string_view modulePath) {
    const std::size_t cut = modulePath.find_last_of("\\/");
    if (cut == std::string_view::npos) return ".";
    // A program in the root folder: the root itself, not the empty path.
    return modulePath.substr(0, cut == 0 ? 1 : cut);
}

RunMode runModeFor(std::string_view modulePath) {
    return equalsIgnoringAsciiCase(ownFileName(modulePath), kUpdaterWindowFileName) ? RunMode::updaterWindow : RunMode::main;
}

WindowShape windowShapeFor(RunMode mode) {
    if (mode == RunMode::updaterWindow) {
        return {.title = "ZelkVPN Updater", .width = 560, .height = 360, .frameless = true, .quitOnClose = true};
    }
    return {.title = "ZelkVPN", .width = 420, .height = 820, .frameless = false, .quitOnClose = false};
}

Size fittedClientSize(int width, int height, int availableHeight, int frameHeight) {
    const int room = availableHeight - frameHeight;
    if (availableHeight <= 0 || height <= 0 || room >= height) return {width, height};
    const int h = room > 0 ? room : 1;
    const int w = static_cast<int>(static_cast<long long>(width) * h / height);
    return {w > 0 ? w : 1, h};
}

Point centredOrigin(int screenWidth, int screenHeight, int windowWidth, int windowHeight) {
    return {(screenWidth - windowWidth) / 2, (screenHeight - windowHeight) / 2};
}

bool inDragBand(int x, int y, int clientWidth) {
    return y >= 0 && y <= kDragBandBottom && x <= clientWidth - kDragBandRightGap;
}

}  // namespace zelk::runner

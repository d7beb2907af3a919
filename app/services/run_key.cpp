/*
 * Writes, deletes and checks the app's value in the Run key through the RunKeyApi seam. Each
 * operation goes through withRunKey, which opens the key with only the access that operation
 * needs, makes one call and closes the handle. Results are Win32 codes, and an operation counts as
 * done only when the open succeeded as well.
 */
#include "app/services/run_key.h"

namespace zelk::app::autostart {
namespace {

// Opens the key, runs one call on it and closes it again on every path.
template <class Call>
int32_t withRunKey(RunKeyApi& api, uint32_t access, int32_t& openResult, Call call) {
    KeyHandle key = 0;
    openResult = api.openRunKey(access, key);
    // When the open fails, both the call and the close are skipped. The open's code is passed out
    // separately so callers can tell a failed open from a failed call.
    if (openResult != kErrorSuccess) return openResult;
    const int32_t result = call(key);
    api.closeKey(key);
    return result;
}

}  // namespace

std::u16string runCommand(const std::u16string& executablePath) { return u"\"" + executablePath + u"\""; }

std::vector<uint8_t> regSzData(const std::u16string& text) {
    std::vector<uint8_t> data;
    // Two bytes per UTF-16 unit plus two for the NUL. For example, "ab" gives 6 bytes: 61 00 62 00
    // 00 00.
    data.reserve((text.size() + 1) * 2);
    for (char16_t unit : text) {
        // Low byte first, so the data is little-endian whatever the host's order is. For example,
        // U+00E9 becomes E9 00.
        data.push_back(uint8_t(unit & 0xFF));
        data.push_back(uint8_t(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

bool writeRunValue(RunKeyApi& api, const std::u16string& executablePath) {
    const std::vector<uint8_t> data = regSzData(runCommand(executablePath));
    int32_t opened = 0;
    const int32_t result = withRunKey(api, kKeySetValue, opened,
                                      [&](KeyHandle key) { return api.setValue(key, kValueName, kRegSz, data); });
    return opened == kErrorSuccess && result == kErrorSuccess;
}

bool removeRunValue(RunKeyApi& api) {
    int32_t opened = 0;
    const int32_t result = withRunKey(api, kKeySetValue, opened,
                                      [&](KeyHandle key) { return api.deleteValue(key, kValueName); });
    // A delete that answers file-not-found counts as done, since the value is gone. A Run key that
    // is itself missing makes the open answer 2 as well, so opened is checked to keep that case
    // false.
    return opened == kErrorSuccess && (result == kErrorSuccess || result == kErrorFileNotFound);
}

bool hasRunValue(RunKeyApi& api) {
    int32_t opened = 0;
    const int32_t result = withRunKey(api, kKeyQueryValue, opened,
                                      [&](KeyHandle key) { return api.queryValue(key, kValueName); });
    return opened == kErrorSuccess && result == kErrorSuccess;
}

}  // namespace zelk::app::autostart

// libFuzzer target: the one JSON reading rule for every text from outside (API bodies, files,
// the maker's answers, manifests, log lines). Whatever it reads is nested at most kMaxDepth
// deep, is written back and read again to the same value, and takes the record readers' paths.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace {

using zelk::json::Json;

size_t depthOf(const Json& v) {
    // Iteratively, as the reader promises no recursion either.
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> stack{{&v, 0}};
    while (!stack.empty()) {
        auto [j, d] = stack.back();
        stack.pop_back();
        if (!j->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const Json& child : *j) stack.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)json::parseFirstValue(text);
    auto v = json::parse(text);
    if (!v) return 0;
    if (depthOf(*v) > json::kMaxDepth) std::abort();
    const std::string written = json::dumpCompact(*v);
    auto again = json::parse(written);
    if (!again || json::dumpCompact(*again) != written) std::abort();
    const Json copy = *v;
    if (!(copy == *v)) std::abort();
    json::FieldReader reader(*v);
    std::string s;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    zelk::Time t;
    std::optional<std::vector<std::string>> list;
    reader.read("id", s)
        .read("killSwitchEnabled", b)
        .read("port", i)
        .read("bytes", u)
        .read("createdAt", t)
        .read("tunDns", list);
    if (const Json* nested = reader.object("server")) {
        json::FieldReader inner(*nested);
        inner.read("address", s);
        reader.absorb(inner);
    }
    (void)json::dumpFile(*v);
    return 0;
}

#include "common/log/log.h"

#include <cstdio>
#include <mutex>

#include "common/base/time.h"

namespace zelk::log {
namespace {

std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
std::function<void(std::string_view)> g_copy;

}  // namespace

std::string localTimestamp() {
    const CivilTime c = toLocalCivil(Time::now());
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
    return std::string(buf, static_cast<size_t>(n));
}

void line(std::string_view message) {
    std::string text = localTimestamp();
    text += ' ';
    text += message;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::lock_guard lock(g_mu);
    if (g_sink) {
        g_sink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (g_copy) g_copy(text);
}

void setSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_mu);
    g_sink = std::move(sink);
}

void setCopy(std::function<void(std::string_view)> copy) {
    std::lock_guard lock(g_mu);
    g_copy = std::move(copy);
}

}  // namespace zelk::log

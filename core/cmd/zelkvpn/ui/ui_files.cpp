#include "core/cmd/zelkvpn/ui/ui_files.h"

namespace zelk::ui {
namespace {

struct route {
    std::string_view path;
    std::string_view name;
    std::string_view contentType;
};

constexpr route kRoutes[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
};

}  // namespace

std::optional<file> find(std::string_view path) {
    for (const route& r : kRoutes) {
        if (r.path != path) continue;
        for (size_t i = 0; i < embeddedFileCount; ++i) {
            if (embeddedFiles[i].name == r.name) return file{r.contentType, embeddedFiles[i].bytes};
        }
    }
    return std::nullopt;
}

}  // namespace zelk::ui

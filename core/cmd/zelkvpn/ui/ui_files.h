#pragma once
// The core's web page (index.html, style.css, app.js), compiled into the program, and the
// request paths it is served at.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelk::ui {

// Sent with every page file: the page loads only its own script and style sheet, so a text
// that slipped into markup still could not run.
inline constexpr std::string_view contentSecurityPolicy = "default-src 'self'";

struct file {
    std::string_view contentType;
    std::string_view body;
};

// The page file served at an exact request path ("/", "/style.css", "/app.js"; the query is
// not part of the path); nothing for any other path.
std::optional<file> find(std::string_view path);

// The generated table of file names and their bytes.
struct embeddedFile {
    std::string_view name;
    std::string_view bytes;
};
extern const embeddedFile embeddedFiles[];
extern const size_t embeddedFileCount;

}  // namespace zelk::ui

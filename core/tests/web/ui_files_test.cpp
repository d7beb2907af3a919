#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/cmd/zelkvpn/ui/ui_files.h"

namespace zelk::ui {
namespace {

std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(ZELK_UI_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(UiFiles, ServesTheEmbeddedBytesAtExactPaths) {
    struct Case {
        const char* path;
        const char* file;
        const char* contentType;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const auto f = find(c.path);
        ASSERT_TRUE(f) << c.path;
        EXPECT_EQ(f->contentType, c.contentType);
        const std::string expected = sourceFile(c.file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(f->body, expected) << c.path;
    }
    for (const char* other : {"/index.html", "/ui/app.js", "", "/app.js/", "/STYLE.CSS", "/api/logs"}) {
        EXPECT_FALSE(find(other)) << other;
    }
}

}  // namespace
}  // namespace zelk::ui

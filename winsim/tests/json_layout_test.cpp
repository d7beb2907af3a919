#include <gtest/gtest.h>

#include "winsim/ps/format.h"

namespace zelk::winsim::ps {
namespace {

Value obj(std::vector<std::pair<std::string, Value>> props) { return makeObject("PSCustomObject", "", std::move(props)); }

// Windows PowerShell 5.1 indents a nested container from the column of its opening bracket and
// puts two blanks after each colon.
TEST(JsonLayout, NestedContainersIndentFromTheirBracket) {
    const Value v = obj({{"InterfaceAlias", Value::string("Wi-Fi")},
                         {"ServerAddresses", Value::strings({"1.1.1.1", "8.8.8.8"})},
                         {"Inner", obj({{"n", Value::integer(1)}, {"ok", Value::boolean(true)}, {"none", Value::null()}})}});
    EXPECT_EQ(toJsonText(v, false),
              "{\r\n"
              "    \"InterfaceAlias\":  \"Wi-Fi\",\r\n"
              "    \"ServerAddresses\":  [\r\n"
              "                            \"1.1.1.1\",\r\n"
              "                            \"8.8.8.8\"\r\n"
              "                        ],\r\n"
              "    \"Inner\":  {\r\n"
              "                  \"n\":  1,\r\n"
              "                  \"ok\":  true,\r\n"
              "                  \"none\":  null\r\n"
              "              }\r\n"
              "}");
    EXPECT_EQ(toJsonText(Value::array({obj({{"Name", Value::string("a")}})}), false),
              "[\r\n    {\r\n        \"Name\":  \"a\"\r\n    }\r\n]");
    EXPECT_EQ(toJsonText(obj({{"S", Value::strings({})}}), false), "{\r\n    \"S\":  [\r\n\r\n          ]\r\n}");
}

TEST(JsonLayout, CompressAndEscapes) {
    const Value v = obj({{"a", Value::string("<b>&'\"\\\n\x01’")}, {"f", Value::boolean(false)}});
    EXPECT_EQ(toJsonText(v, true), "{\"a\":\"\\u003cb\\u003e\\u0026\\u0027\\\"\\\\\\n\\u0001’\",\"f\":false}");
}

}  // namespace
}  // namespace zelk::winsim::ps

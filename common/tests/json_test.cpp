#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zelk::json {
namespace {

TEST(Json, DumpRules) {
    Json v = Json::object();
    v["b"] = "<a href=\"x\">&</a>";
    v["a"] = 1;
    v["bad"] = std::string("x\xFFy");
    v["ls"] = std::string("\xE2\x80\xA8");
    v["list"] = stringList(std::nullopt);
    EXPECT_EQ(dumpAnswer(v),
              "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":1,"
              "\"bad\":\"x\xEF\xBF\xBDy\",\"ls\":\"\\u2028\",\"list\":null}\n");
    Json file = Json::object();
    file["k"] = true;
    file["l"] = stringList(std::vector<std::string>{});
    EXPECT_EQ(dumpFile(file), "{\n  \"k\": true,\n  \"l\": []\n}");
}

TEST(Json, ParseKeepsLastDuplicateAndRepairsUtf8) {
    auto v = parse(R"({"id":"a","ID":"b","id":"c"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)["id"], "c");
    auto bad = parse("{\"name\":\"x\xFFy\"}");
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["name"], "x\xEF\xBF\xBDy");
}

TEST(Json, ParseWholeVersusFirstValue) {
    EXPECT_FALSE(parse("{} trailing"));
    EXPECT_TRUE(parse("  {}  \n"));
    EXPECT_TRUE(parseFirstValue("{\"id\":\"x\"} trailing garbage"));
    EXPECT_FALSE(parseFirstValue(""));
    EXPECT_FALSE(parseFirstValue("{\"id\":"));
}

TEST(Json, FindMemberExactWinsElseLastFolded) {
    auto v = parse(R"({"Id":1,"iD":2,"id":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*findMember(*v, "id"), 3);
    auto w = parse(R"({"Id":1,"iD":2})");
    EXPECT_EQ(*findMember(*w, "id"), 2);
    EXPECT_EQ(findMember(*w, "name"), nullptr);
    EXPECT_EQ(findMember(Json::array(), "id"), nullptr);
}

TEST(Json, FieldReaderTypes) {
    struct Case {
        const char* text;
        bool typeError;
    };
    const Case cases[] = {
        {R"({"port":443})", false},
        {R"({"port":443.7})", true},
        {R"({"port":443.0})", true},
        {R"({"port":1e3})", true},
        {R"({"port":"443"})", true},
        {R"({"port":9223372036854775808})", true},
        {R"({"port":null})", false},
        {R"({"PORT":-1})", false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        int64_t port = 7;
        FieldReader r(*v);
        r.read("port", port);
        EXPECT_EQ(r.typeError(), c.typeError) << c.text;
    }
}

TEST(Json, FieldReaderListsTimesAndNull) {
    auto v = parse(R"({"tunDns":null,"flag":true,"at":"0001-01-01T00:00:00Z","bad":"yesterday","ls":["a",1]})");
    ASSERT_TRUE(v);
    std::optional<std::vector<std::string>> dns = std::vector<std::string>{"x"};
    bool flag = false;
    Time at = Time::fromUnix(5);
    FieldReader r(*v);
    r.read("tundns", dns).read("flag", flag).read("at", at);
    EXPECT_FALSE(dns.has_value());
    EXPECT_TRUE(flag);
    EXPECT_TRUE(at.isZero());
    EXPECT_FALSE(r.typeError());
    Time bad;
    r.read("bad", bad);
    EXPECT_TRUE(r.typeError());
    FieldReader lists(*v);
    std::vector<std::string> ls{"keep"};
    lists.read("ls", ls);
    EXPECT_TRUE(lists.typeError());
    EXPECT_EQ(ls, std::vector<std::string>{"keep"});
}

TEST(Json, FieldReaderOnNonObject) {
    FieldReader arr(Json::array());
    EXPECT_TRUE(arr.typeError());
    FieldReader null(Json(nullptr));
    EXPECT_FALSE(null.typeError());
    EXPECT_FALSE(null.isObject());
}

}  // namespace
}  // namespace zelk::json

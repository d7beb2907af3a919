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

// Nesting up to the limit reads; one level more fails like malformed text, whatever the kind
// of container, the reader or what follows the value.
TEST(Json, NestingLimit) {
    const auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested(kMaxDepth, "[", "]"), true},
        {nested(kMaxDepth + 1, "[", "]"), false},
        {nested(kMaxDepth - 1, "{\"a\":", "}"), true},
        {"[" + nested(kMaxDepth - 1, "{\"a\":", "}") + "]", true},
        {"[" + nested(kMaxDepth, "{\"a\":", "}") + "]", false},
        // Far deeper than any stack could take by recursion, and never closed.
        {std::string(1 << 20, '['), false},
        {nested(200'000, "{\"a\":", "}"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(parse(c.text)), c.ok) << c.text.substr(0, 80);
        EXPECT_EQ(bool(parseFirstValue(c.text + " trailing")), c.ok) << c.text.substr(0, 80);
    }
    EXPECT_NE(parse(nested(kMaxDepth + 1, "[", "]")).error().message().find("nested deeper"), std::string::npos);
}

// Wide objects keep the reading rules: members in text order, a repeated name moved to its last
// place with its last value, nested objects alike.
TEST(Json, WideObjectsKeepOrderAndLastWins) {
    std::string text = "{";
    constexpr int kMembers = 20'000;
    for (int i = 0; i < kMembers; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("m7":"again","inner":{"b":1,"a":2,"b":3},"m0":null})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), size_t(kMembers + 1));
    auto it = v->begin();
    EXPECT_EQ(it.key(), "m1");
    std::advance(it, kMembers - 3);
    EXPECT_EQ(it.key(), "m19999");
    EXPECT_EQ((++it).key(), "m7");
    EXPECT_EQ(it.value(), "again");
    EXPECT_EQ((++it).key(), "inner");
    EXPECT_EQ(dumpCompact(it.value()), R"({"a":2,"b":3})");
    EXPECT_EQ((++it).key(), "m0");
    EXPECT_TRUE(it.value().is_null());
    EXPECT_EQ(*findMember(*v, "M19999"), 19999);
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
        {R"({"port":443})", false},  {R"({"port":443.7})", true}, {R"({"port":443.0})", true},
        {R"({"port":1e3})", true},   {R"({"port":"443"})", true}, {R"({"port":9223372036854775808})", true},
        {R"({"port":null})", false}, {R"({"PORT":-1})", false},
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

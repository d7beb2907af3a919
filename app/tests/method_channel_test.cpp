// The in-process method channel: what each kind of answer looks like to the caller, that calls
// and answers never run inside the code that sent them, and that a call to an end without a
// handler (or a gone end) fails instead of hanging.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "app/services/method_channel.h"
#include "app/tests/support/qt_test.h"

namespace zelk::app {
namespace {

using Kind = MethodResult::Kind;

struct Ends {
    std::shared_ptr<MethodChannel> a;
    std::shared_ptr<MethodChannel> b;
};

Ends makeEnds() {
    auto [a, b] = MethodChannel::makePair(QStringLiteral("test/channel"));
    return {std::move(a), std::move(b)};
}

TEST(MethodChannel, EachAnswerReachesTheCallerAsSent) {
    Ends ends = makeEnds();
    ends.b->setMethodCallHandler([](const MethodCall& call) -> MethodResult {
        if (call.method == "value") return MethodResult::success(call.arguments.toInt() + 1);
        if (call.method == "fail") return MethodResult::error("FAILED", "it failed", QVariantList{1, "two"});
        if (call.method == "throwsOwn") throw MethodError("BUSY", "try later");
        if (call.method == "throws") throw std::runtime_error("boom");
        if (call.method == "throwsOther") throw 7;
        return MethodResult::notImplemented();
    });

    struct Case {
        const char* method;
        Kind kind;
        QVariant value;
        QString code;
        QString message;
        QString describe;
    };
    const Case cases[] = {
        {"value", Kind::success, 42, {}, {}, "success: 42"},
        {"fail", Kind::error, {}, "FAILED", "it failed", {}},
        {"throwsOwn", Kind::error, {}, "BUSY", "try later", "BUSY: try later"},
        {"throws", Kind::error, {}, "error", "boom", "error: boom"},
        {"throwsOther", Kind::error, {}, "error", "unknown exception", "error: unknown exception"},
        {"Value", Kind::notImplemented, {}, {}, {}, "method Value is not implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const MethodResult r = test::run(ends.a->invoke(QString::fromLatin1(c.method), 41));
        EXPECT_EQ(r.kind(), c.kind);
        EXPECT_EQ(r.value(), c.value);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.message(), c.message);
        if (!c.describe.isEmpty()) {
            EXPECT_EQ(r.describe(QString::fromLatin1(c.method)), c.describe);
        }
    }
    const MethodResult detailed = test::run(ends.a->invoke(QStringLiteral("fail")));
    EXPECT_EQ(detailed.details(), (QVariantList{1, "two"}));
}

TEST(MethodChannel, ACallWithNobodyListeningFails) {
    Ends ends = makeEnds();
    EXPECT_EQ(test::run(ends.a->invoke(QStringLiteral("ping"))).kind(), Kind::noHandler);

    ends.b->setMethodCallHandler([](const MethodCall&) { return MethodResult::success(); });
    EXPECT_TRUE(test::run(ends.a->invoke(QStringLiteral("ping"))).isSuccess());
    ends.b->setMethodCallHandler({});
    EXPECT_EQ(test::run(ends.a->invoke(QStringLiteral("ping"))).kind(), Kind::noHandler);

    // The other end is gone.
    ends.b->setMethodCallHandler([](const MethodCall&) { return MethodResult::success(); });
    ends.b.reset();
    const MethodResult r = test::run(ends.a->invoke(QStringLiteral("ping")));
    EXPECT_EQ(r.kind(), Kind::noHandler);
    EXPECT_EQ(r.describe(QStringLiteral("ping")), "no handler for method ping on the other end");
}

TEST(MethodChannel, CallsAndAnswersAreQueuedNeverNested) {
    Ends ends = makeEnds();
    int depth = 0;
    QStringList order;
    // Each side answers by calling the other side back from inside its handler.
    ends.b->setMethodCallHandler([&](const MethodCall& call) {
        ++depth;
        order << "b:" + call.method + ":" + QString::number(depth);
        ends.b->send(QStringLiteral("pong"), {}, [&](const MethodResult&) { order << "b:answer"; });
        --depth;
        return MethodResult::success(QStringLiteral("from b"));
    });
    ends.a->setMethodCallHandler([&](const MethodCall& call) {
        ++depth;
        order << "a:" + call.method + ":" + QString::number(depth);
        --depth;
        return MethodResult::success();
    });

    std::optional<MethodResult> answer;
    ends.a->send(QStringLiteral("ping"), 1, [&](const MethodResult& r) {
        order << "a:answer";
        answer = r;
    });
    EXPECT_TRUE(order.isEmpty()) << "the handler ran inside send()";
    ASSERT_TRUE(test::spinUntil([&] { return answer.has_value() && order.contains("b:answer"); }));
    EXPECT_EQ(answer->value(), "from b");
    // Every handler ran at depth 1: none inside another's turn.
    EXPECT_TRUE(order.contains("b:ping:1"));
    EXPECT_TRUE(order.contains("a:pong:1"));
    EXPECT_LT(order.indexOf("b:ping:1"), order.indexOf("a:answer"));
}

TEST(MethodChannel, ACallSentBeforeTheCallerIsDroppedStillArrives) {
    Ends ends = makeEnds();
    QStringList seen;
    ends.b->setMethodCallHandler([&](const MethodCall& call) {
        seen << call.method;
        return MethodResult::success();
    });
    bool answered = false;
    ends.a->send(QStringLiteral("last words"), {}, [&](const MethodResult& r) { answered = r.isSuccess(); });
    ends.a.reset();
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    EXPECT_EQ(seen, QStringList{"last words"});
}

}  // namespace
}  // namespace zelk::app

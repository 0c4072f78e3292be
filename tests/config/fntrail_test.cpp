#include "config/fntrail.h"

#include <gtest/gtest.h>

#include "config/errors.h"

using namespace tvx;

namespace {

void Raise(int depth) {
    TVX_FN();
    if (depth <= 1) throw TvxError("boom");
    Raise(depth - 1);
}

std::string TrailOf(int depth) {
    TVX_FN();
    try {
        Raise(depth);
    } catch (const TvxError& e) {
        return ExcFnTrail(e);
    }
    return "";
}

std::string Inner(int level) {
    TVX_FN();
    return Caller3AsFilename(level);
}
std::string Middle(int level) {
    TVX_FN();
    return Inner(level);
}
std::string Outer(int level) {
    TVX_FN();
    return Middle(level);
}

}  // namespace

TEST(FnTrail, RaisedInHandlerHasOneEntry) {
    TVX_FN();
    try {
        throw TvxError("direct");
    } catch (const TvxError& e) {
        std::string t = ExcFnTrail(e);
        EXPECT_EQ(t.find(" -> "), std::string::npos);
        EXPECT_EQ(t, "fntrail_test.TestBody");
    }
}

TEST(FnTrail, RunsFromHandlerToRaiser) {
    EXPECT_EQ(TrailOf(2), "fntrail_test.TrailOf -> fntrail_test.Raise -> fntrail_test.Raise");
}

TEST(FnTrail, FortyDeepListsOuterThirty) {
    std::string t = TrailOf(40);
    size_t arrows = 0;
    for (size_t p = t.find(" -> "); p != std::string::npos; p = t.find(" -> ", p + 1)) ++arrows;
    EXPECT_EQ(arrows, 29u);
    EXPECT_EQ(t.rfind("fntrail_test.TrailOf", 0), 0u);
}

TEST(Caller3AsFilename, ThreeNamesOutermostFirst) {
    EXPECT_EQ(Outer(0), "Outer.Middle.Inner");
    EXPECT_EQ(Outer(1), "Outer.Middle");  // chain ends: fewer names
}

TEST(ErrorRenderings, TextTraceAndMessage) {
    PartialScanError p("Hits > hit limit for file", true);
    EXPECT_EQ(ErrorText(p), "PartialScanError('Hits > hit limit for file')");
    EXPECT_EQ(ErrorMessageText(p), "Hits > hit limit for file");
    EXPECT_TRUE(RequestsShutdown(p));
    std::invalid_argument inv("bad");
    EXPECT_EQ(ErrorText(inv), "Error('bad')");
    EXPECT_NE(ErrorTrace(p).find("PartialScanError: Hits > hit limit for file"), std::string::npos);
}

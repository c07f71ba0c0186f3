#include "screen/speed_graphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace reqwatch {
namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

TEST(Sparkline, EachRowByItsOwnLargestValue) {
    const std::vector<float> values{0, 1, 2, 4, 8, 16, 32, 64};
    EXPECT_EQ(sparkline(values, GraphGlyphs::Ascii), " ....:=@");
    EXPECT_EQ(sparkline(values, GraphGlyphs::Unicode),
              " \u2581\u2581\u2581\u2581\u2582\u2584\u2588");
    // Scaled by its own largest value: ten times the speeds, the same line.
    std::vector<float> tenfold;
    for (const float value : values) {
        tenfold.push_back(value * 10);
    }
    EXPECT_EQ(sparkline(tenfold, GraphGlyphs::Ascii), sparkline(values, GraphGlyphs::Ascii));
    EXPECT_EQ(sparkline(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, GraphGlyphs::Ascii),
              ".:-=+*#@");
    EXPECT_EQ(graphWidth(sparkline(values, GraphGlyphs::Unicode), GraphGlyphs::Unicode), 8);
    // Nothing moved: nothing to draw.
    EXPECT_EQ(sparkline(std::vector<float>(20, 0.0f), GraphGlyphs::Unicode), "");
}

TEST(LineGraph, BrailleTwoPointsACellAndAsciiOne) {
    const std::vector<double> values{0, 1, 2, 3, none, 3};
    EXPECT_EQ(lineGraph(values, GraphGlyphs::Ascii), "_.-' '");
    // Bottom-left and lower-middle-right; upper-middle-left and top-right;
    // nothing and top-right.
    EXPECT_EQ(lineGraph(values, GraphGlyphs::Unicode), "\u2860\u280a\u2808");
    EXPECT_EQ(lineGraphPoints(30, GraphGlyphs::Unicode), 60);
    EXPECT_EQ(lineGraphPoints(30, GraphGlyphs::Ascii), 30);
    EXPECT_EQ(lineGraph(std::vector<double>{0, 0, none}, GraphGlyphs::Ascii), "");
}

TEST(SpeedSeries, StepsHoldTheMeanOfTheSpeedsOverThem) {
    // 1000 B/s from 0 to 10 s, 3000 B/s from 10 to 20 s.
    const std::deque<SpeedPoint> series{{0, 0}, {10000, 1000}, {20000, 3000}};
    std::vector<double> steps(4, none);
    addSeries(series, 20000, 40000, steps);  // four steps of 10 s from -20 s
    EXPECT_TRUE(std::isnan(steps[0]));
    EXPECT_TRUE(std::isnan(steps[1]));
    EXPECT_DOUBLE_EQ(steps[2], 1000);
    EXPECT_DOUBLE_EQ(steps[3], 3000);
    // A step that straddles a change, and a second proxy added in.
    std::vector<double> halves(2, none);
    addSeries(series, 20000, 20000, halves);
    addSeries(series, 20000, 20000, halves);
    EXPECT_DOUBLE_EQ(halves[0], 2000);
    EXPECT_DOUBLE_EQ(halves[1], 6000);
    std::vector<double> one(1, none);
    addSeries(series, 15000, 10000, one);
    EXPECT_DOUBLE_EQ(one[0], 2000);
}

}  // namespace
}  // namespace reqwatch

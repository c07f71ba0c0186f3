/*
 * Turns speed samples into one-row text graphs, each scaled to the largest non-NaN value that
 * largest finds. sparkline gives one of eight heights per value. lineGraph plots each value at one
 * of four rows: as braille dots, two points per cell, or as an ASCII character, one per cell.
 * addSeries resamples a timed series into equal steps of mean speed and adds them into a vector
 * the caller keeps, so several series can be summed before lineGraph draws the total.
 * lineGraphPoints sizes that vector for a cell count, and graphWidth counts the cells of a
 * finished graph.
 */
#include "screen/speed_graphs.h"

#include <algorithm>
#include <cmath>

namespace reqwatch {

namespace {

// ▁▂▃▄▅▆▇█, U+2581 to U+2588.
constexpr std::string_view blockElements[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                              "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::string_view asciiRamp = ".:-=+*#@";
constexpr std::string_view asciiLine = "_.-'";

// Braille dots from the bottom row up, for the left and the right column.
constexpr unsigned leftDots[] = {0x40, 0x04, 0x02, 0x01};
constexpr unsigned rightDots[] = {0x80, 0x20, 0x10, 0x08};

// The dot bits ORed here stay below 0x100, so the code point lies in U+2800 to U+28FF and always
// takes three bytes. Example: dots 0x41 gives 0x2841, encoded as 0xe2 0xa1 0x81.
void appendBraille(std::string& text, unsigned dots) {
    const unsigned code = 0x2800 + dots;  // three bytes in UTF-8
    text += static_cast<char>(0xe0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (code & 0x3f));
}

// Starts from 0 and skips NaN, so an empty, all-NaN or all-negative span gives 0, which the
// callers' most > 0 check turns into an empty graph.
template <typename Value>
double largest(std::span<const Value> values) {
    double most = 0;
    for (const Value value : values) {
        if (!std::isnan(static_cast<double>(value))) {
            most = std::max(most, static_cast<double>(value));
        }
    }
    return most;
}

// 0 to levels - 1 for a value from 0 to `most`.
int levelOf(double value, double most, int levels) {
    // Rounds the value's share of `most` to the nearest level, and clamps values above `most` or
    // below 0. Example: with 4 levels, half of `most` gives lround(1.5) = 2.
    const auto level = static_cast<int>(std::lround(value / most * (levels - 1)));
    return std::clamp(level, 0, levels - 1);
}

}  // namespace

GraphGlyphs graphGlyphsFor(bool unicode) {
    return unicode ? GraphGlyphs::Unicode : GraphGlyphs::Ascii;
}

std::string sparkline(std::span<const float> values, GraphGlyphs glyphs) {
    const double most = largest(values);
    // Without a positive maximum there is nothing to scale by, and the division below would be by
    // zero.
    if (!(most > 0)) {
        return {};
    }
    std::string text;
    for (const float value : values) {
        if (std::isnan(value) || value <= 0) {
            text += ' ';
            continue;
        }
        // Any movement at all shows: the lowest mark is for above 0.
        const auto level =
            std::clamp(static_cast<int>(std::ceil(static_cast<double>(value) / most * 8)), 1, 8);
        if (glyphs == GraphGlyphs::Unicode) {
            text += blockElements[level - 1];
        } else {
            // The ASCII ramp has eight characters like the block set, so level - 1 indexes either.
            text += asciiRamp[static_cast<std::size_t>(level - 1)];
        }
    }
    return text;
}

int lineGraphPoints(int cells, GraphGlyphs glyphs) {
    // Braille holds two columns of dots per cell, so a cell takes twice as many points as an ASCII
    // character does.
    return glyphs == GraphGlyphs::Unicode ? 2 * cells : cells;
}

std::string lineGraph(std::span<const double> values, GraphGlyphs glyphs) {
    const double most = largest(values);
    if (!(most > 0)) {
        return {};
    }
    std::string text;
    // In ASCII each value picks one of the four characters from low to high, and NaN is a blank.
    if (glyphs == GraphGlyphs::Ascii) {
        for (const double value : values) {
            text += std::isnan(value)
                        ? ' '
                        : asciiLine[static_cast<std::size_t>(levelOf(value, most, 4))];
        }
        return text;
    }
    // Pairs of values share one braille cell: the even index draws in the left column and the odd
    // one in the right, each at the row of its level. With an odd count, the last cell's right
    // column stays empty.
    for (std::size_t i = 0; i < values.size(); i += 2) {
        unsigned dots = 0;
        if (!std::isnan(values[i])) {
            dots |= leftDots[levelOf(values[i], most, 4)];
        }
        if (i + 1 < values.size() && !std::isnan(values[i + 1])) {
            dots |= rightDots[levelOf(values[i + 1], most, 4)];
        }
        // When both points are NaN, a plain space is written instead of the blank braille pattern.
        if (dots == 0) {
            text += ' ';
        } else {
            appendBraille(text, dots);
        }
    }
    return text;
}

void addSeries(const std::deque<SpeedPoint>& series, std::int64_t end, std::int64_t span,
               std::vector<double>& sums) {
    // The window from end - span to end is split into sums.size() steps, and step k runs from
    // stepStart(k) to stepStart(k + 1). Integer division makes the steps tile the window even when
    // span is not a multiple of points. Example: span 10 and 3 points give offsets 0, 3, 6 and 10.
    const auto points = static_cast<std::int64_t>(sums.size());
    // It takes two samples to make one interval, because each sample's speed covers the time since
    // the sample before it.
    if (points == 0 || span <= 0 || series.size() < 2) {
        return;
    }
    const std::int64_t start = end - span;
    const auto stepStart = [&](std::int64_t k) { return start + span * k / points; };
    std::vector<double> bytes(sums.size(), 0.0);
    std::vector<char> covered(sums.size(), 0);
    for (std::size_t i = 1; i < series.size(); ++i) {
        // The interval of sample i is clipped to the window; one lying wholly outside it is
        // skipped.
        const std::int64_t from = std::max(series[i - 1].milliseconds, start);
        const std::int64_t to = std::min(series[i].milliseconds, end);
        if (to <= from) {
            continue;
        }
        // A negative speed counts as 0.
        const double speed = static_cast<double>(std::max<std::int64_t>(series[i].speed, 0));
        // Starts at the step that holds `from` and stops at the first step that begins at or after
        // `to`. Example: start 0, span 10, 3 points and from 4 give k = 12 / 10 = 1, the step from
        // 3 to 6.
        for (std::int64_t k = std::max<std::int64_t>((from - start) * points / span, 0);
             k < points && stepStart(k) < to; ++k) {
            const std::int64_t begin = std::max(from, stepStart(k));
            const std::int64_t finish = std::min(to, stepStart(k + 1));
            if (finish > begin) {
                // Adds speed times the milliseconds of overlap, so an interval that only partly
                // lies in a step counts for just its share.
                bytes[static_cast<std::size_t>(k)] += speed * static_cast<double>(finish - begin);
                covered[static_cast<std::size_t>(k)] = 1;
            }
        }
    }
    for (std::int64_t k = 0; k < points; ++k) {
        const auto at = static_cast<std::size_t>(k);
        // A step that no interval touched leaves sums as it was, NaN if no other series put a
        // value there.
        if (!covered[at]) {
            continue;
        }
        // Divides by the length of the whole step, so time the series does not cover counts as 0.
        // Example: speed 100 over half a step gives 50.
        const double mean = bytes[at] / static_cast<double>(stepStart(k + 1) - stepStart(k));
        // NaN marks a step with no data yet, and the first mean replaces it, since adding to NaN
        // would keep it NaN.
        sums[at] = std::isnan(sums[at]) ? mean : sums[at] + mean;
    }
}

int graphWidth(std::string_view text, GraphGlyphs glyphs) {
    if (glyphs == GraphGlyphs::Ascii) {
        return static_cast<int>(text.size());
    }
    // Every glyph is one cell: count the bytes that start a character.
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
        // Continuation bytes (10xxxxxx) are skipped, so a three-byte braille or block character
        // counts as one cell.
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

}  // namespace reqwatch

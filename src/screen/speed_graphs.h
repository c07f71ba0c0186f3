// The pictures of speeds over time: the sparkline at the end of a client's
// row (its current speed over the last minute) and the line graph of the
// total speed in the heading (the last five minutes). Both are plain text,
// each scaled by its own largest value: block elements and braille dots on
// a terminal that draws UTF-8, an ASCII ramp elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cachemgr/speed_history.h"

namespace reqwatch {

enum class GraphGlyphs { Ascii, Unicode };

// The glyphs for a terminal that draws UTF-8 (DrawSurface::unicode, which
// follows the locale's character set) or not.
GraphGlyphs graphGlyphsFor(bool unicode);

// One cell per value, the largest one full height; a cell of 0 (or of no
// data, NaN) is blank. Empty when no value is above 0.
std::string sparkline(std::span<const float> values, GraphGlyphs glyphs);

// A line one row high through the values, the largest at the top: two
// values per cell in braille, one per cell in ASCII ("_.-'"), so that
// `values` holds 2 * cells or cells values. A value of no data (NaN) leaves
// its point out. Empty when no value is above 0.
std::string lineGraph(std::span<const double> values, GraphGlyphs glyphs);

// How many values lineGraph takes for `cells` cells.
int lineGraphPoints(int cells, GraphGlyphs glyphs);

// The mean speed of each of `points` equal steps of the time up to `end`
// (milliseconds) over `span` milliseconds, from a series of samples whose
// speeds hold from the sample before each to itself; NaN for a step before
// the first sample. Added to what `sums` holds (NaN counting as 0 once
// another series has data there).
void addSeries(const std::deque<SpeedPoint>& series, std::int64_t end, std::int64_t span,
               std::vector<double>& sums);

// The number of terminal cells of a graph's text.
int graphWidth(std::string_view text, GraphGlyphs glyphs);

}  // namespace reqwatch

// Text in terminal columns: what a UTF-8 terminal and any other one show,
// and a drawing pass over UTF-8 logins and URLs that keeps every row's
// alignment in both.
#include "screen/terminal_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "screen/display_rows.h"
#include "screen/grid_surface.h"
#include "screen/screen.h"
#include "screen_fixtures.h"

namespace reqwatch {
namespace {

TEST(TerminalText, ColumnsOfEachKindOfGlyph) {
    struct Case {
        std::string text;
        std::size_t unicodeColumns;
        std::string unicodeShown;
        std::string otherShown;  // one "?" a character, one column each
    };
    const Case cases[] = {
        {"plain", 5, "plain", "plain"},
        {"jos\xc3\xa9", 4, "jos\xc3\xa9", "jos?"},
        {"\xe5\xbc\xa0\xe4\xbc\x9f", 4, "\xe5\xbc\xa0\xe4\xbc\x9f", "??"},  // wide
        {"e\xcc\x81", 2, "e?", "e?"},  // a combining mark of no width
        {"\xff"
         "a\xc3",
         3, "?a?", "?a?"},  // bytes that are no UTF-8
        {"\xf0\x9f\x98\x80", 2, "\xf0\x9f\x98\x80", "?"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(textColumns(item.text, true), item.unicodeColumns) << item.text;
        EXPECT_EQ(drawableText(item.text, true), item.unicodeShown) << item.text;
        EXPECT_EQ(drawableText(item.text, false), item.otherShown) << item.text;
        EXPECT_EQ(textColumns(item.text, false), item.otherShown.size()) << item.text;
    }
}

TEST(TerminalText, LinesBreakBetweenGlyphsAndAWideOneThatDoesNotFitStartsTheNext) {
    const std::string text =
        "ab\xc3\xa9\xe5\xbc\xa0"
        "cd";  // 1 1 1 2 1 1 columns
    std::vector<std::string> lines;
    forEachScreenLine(text, 4, true, [&](std::size_t start, std::size_t length) {
        lines.push_back(text.substr(start, length));
    });
    EXPECT_THAT(lines, ::testing::ElementsAre("ab\xc3\xa9",
                                              "\xe5\xbc\xa0"
                                              "cd"));
    EXPECT_EQ(screenLines(text, 4, true), 2u);
    EXPECT_EQ(screenLines(text, 4, false), 2u);  // six "?"-or-ASCII columns
    EXPECT_EQ(screenLines(text, 3, false), 2u);
    EXPECT_EQ(screenLines("", 4, true), 1u);
    EXPECT_EQ(bytesWithin(text, 0, 1, true), 1u);
    EXPECT_EQ(bytesWithin(text, 2, 2, true), 2u);  // "é", not half of the wide one
    EXPECT_EQ(bytesWithin(text, 4, 1, true), 0u);
    EXPECT_EQ(screenLines("\xe5\xbc\xa0\xe5\xbc\xa0", 1, true), 2u);  // one a line
}

TEST(TerminalText, ALongUtf8RowIsCutInColumnsNeverInsideACharacter) {
    std::string url = "http://x/";
    for (int i = 0; i < 30; ++i) {
        url += "\xc3\xa9\xe5\xbc\xa0";  // three columns, five bytes, each time
    }
    for (const bool unicode : {true, false}) {
        for (int columns = 3; columns < 40; ++columns) {
            std::string cut = url;
            EXPECT_EQ(fitOneLine(cut, columns, true, unicode), 1);
            EXPECT_LE(textColumns(cut, unicode), static_cast<std::size_t>(columns));
            EXPECT_GE(textColumns(cut, unicode) + 1, static_cast<std::size_t>(columns));
            EXPECT_EQ(drawableText(cut, true).find('?'), std::string::npos) << cut;
            EXPECT_THAT(cut, ::testing::HasSubstr("..."));
        }
        std::string wrapped = url;
        EXPECT_EQ(fitOneLine(wrapped, 40, false, unicode),
                  static_cast<int>(screenLines(url, 40, unicode)));
        EXPECT_EQ(wrapped, url);
    }
}

// A client with a UTF-8 login and URL on both kinds of terminal: every cell
// of a row where it belongs, and the selection bar over the row's cells.
TEST(TerminalText, TheScreenKeepsRowsAlignedOnEitherKindOfTerminal) {
    const ConnectionList clients = {
        screenClient("10.0.0.1", {screenRequest("0x1", "http://a/caf\xc3\xa9/\xe5\xbc\xa0", 9000)},
                     {"jos\xc3\xa9"}),
        screenClient("10.0.0.2", {screenRequest("0x2", "http://b/", 3000)}, {"bob"})};
    struct Case {
        bool unicode;
        std::string login;
        std::string url;
    };
    for (const Case& item :
         {Case{true, "jos\xc3\xa9", "caf\xc3\xa9/\xe5\xbc\xa0"}, Case{false, "jos?", "caf?/?"}}) {
        Options options;
        GridSurface grid(80, 12, item.unicode);
        Screen screen(options, grid, [] { return std::time_t{1000}; });
        screen.connecting = false;
        screen.setConnections(clients);
        {
            std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
            screen.draw();
        }
        EXPECT_EQ(grid.row(3), "  Host: 10.0.0.1; User: " + item.login +
                                   " (size: 8KB, average speed: 0.9 KB/s)" + std::string(15, ' '));
        EXPECT_EQ(grid.reverseText(3),
                  "Host: 10.0.0.1; User: " + item.login + " (size: 8KB, average speed: 0.9 KB/s)");
        EXPECT_THAT(grid.row(4), ::testing::StartsWith("    http://a/" + item.url + "  "));
        EXPECT_THAT(grid.row(6), ::testing::StartsWith("  Host: 10.0.0.2; User: bob"));
        // The status line's bar covers its columns exactly.
        {
            std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
            screen.setStatus("Failed to find 'jos\xc3\xa9\xe5\xbc\xa0'");
            screen.draw();
        }
        EXPECT_EQ(grid.reverseText(0), item.unicode ? " Failed to find 'jos\xc3\xa9\xe5\xbc\xa0' "
                                                    : " Failed to find 'jos?"
                                                      "?' ");
        EXPECT_FALSE(grid.isReverse(0, item.unicode ? 25 : 24));
        EXPECT_TRUE(grid.isReverse(0, item.unicode ? 24 : 23));
    }
}

}  // namespace
}  // namespace reqwatch

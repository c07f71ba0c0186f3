// The sparklines and the total speed graph in a real terminal (tmux), in a
// UTF-8 locale and in the C locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/fake_cache_manager.h"
#include "support/page_text.h"
#include "support/temporary_folder.h"
#include "support/terminal_run.h"
#include "support/tmux_session.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::requestBlock;
using testsupport::TmuxSession;

class TerminalGraphs : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // One client downloading 300 000 bytes a fetch, one idle.
        server.setResponder([this](const std::string&) {
            const int fetch = fetches++;
            return FakeReply{cacheManagerReply(
                requestBlock("0x1", "10.0.0.1:5001", "http://a.example/big.iso",
                             std::to_string(1000000 + 300000 * fetch), "10.0", "alice") +
                requestBlock("0x2", "10.0.0.2:5002", "http://b.example/idle", "5000", "10.0"))};
        });
        std::vector<std::string> arguments{"-n", "-r", "1", "-p", std::to_string(server.port())};
        terminal = std::make_unique<TmuxSession>(
            std::string("LC_ALL=") + GetParam() + " " +
                testsupport::reqwatchShellCommand(arguments, sanitizerLogs),
            140, 20);
    }
    void TearDown() override {
        terminal.reset();
        EXPECT_EQ(testsupport::sanitizerReports(sanitizerLogs), "");
    }

    std::atomic<int> fetches{0};
    testsupport::TemporaryFolder sanitizerLogs;
    FakeCacheManager server;
    std::unique_ptr<TmuxSession> terminal;
};

TEST_P(TerminalGraphs, TheBusyClientGetsASparklineAndTheHeadingAGraph) {
    const std::string locale = GetParam();
    // Block elements where the terminal draws UTF-8, the ASCII ramp in the C
    // locale: the newest step at full height.
    const std::string full = locale == "C" ? "@" : "\u2588";
    ASSERT_TRUE(terminal->waitFor(
        [&](const std::string&) {
            const auto rows = terminal->rows();
            return rows.size() > 3 && rows[3].size() >= full.size() &&
                   rows[3].compare(rows[3].size() - full.size(), full.size(), full) == 0;
        },
        15000ms))
        << terminal->screen();
    const auto rows = terminal->rows();
    EXPECT_THAT(rows[3], ::testing::StartsWith("  Host: 10.0.0.1; User: alice (size: "));
    // The idle client's row has nothing after its text.
    const auto idle = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.rfind("  Host: 10.0.0.2", 0) == 0;
    });
    ASSERT_NE(idle, rows.end());
    EXPECT_THAT(*idle, ::testing::EndsWith(")"));
    EXPECT_THAT(rows[2], ::testing::HasSubstr("5 min, peak "));
    // Only the glyphs of the locale's kind: braille dots in UTF-8, the
    // ASCII line elsewhere.
    const std::string graph = rows[2].substr(rows[2].find("/s ") + 3);
    if (locale == "C") {
        EXPECT_EQ(graph.find_first_not_of(" _.-'"), std::string::npos) << graph;
    } else {
        EXPECT_THAT(graph, ::testing::HasSubstr("\xe2\xa0")) << graph;  // U+2800 to U+283F
        EXPECT_EQ(graph.find_first_of("_.-'"), std::string::npos) << graph;
    }
    testsupport::quitAndExpectCleanEnd(*terminal);
}

INSTANTIATE_TEST_SUITE_P(Locales, TerminalGraphs, ::testing::Values("C.UTF-8", "C"),
                         [](const auto& info) {
                             return std::string(info.param) == "C" ? "C" : "Utf8";
                         });

}  // namespace
}  // namespace reqwatch

/*
 * Checks the single report lines built by connectionLine, urlLine, hostText, speedSummary and
 * headerLine from an Options value and a Connection, without running the executable. Each test
 * sets the options it is about on a fresh Options and compares exact strings. The cases fix what
 * is shown: in them sizes appear only above 1024 bytes and speeds only above 103 bytes per second
 * unless zero is set, a current speed appears beside the average only when it is shown and
 * differs, and an out-of-range mode gives an empty text.
 */
#include "report/report_lines.h"

#include <gtest/gtest.h>

#include "report_examples.h"

namespace reqwatch {
namespace {

// Cases name just the flags they set with designated initializers; the rest keep these defaults,
// BothSpeeds when no speed mode is given.
struct Flags {
    bool detail = false;
    bool full = false;
    bool zero = false;
    bool brief = false;
    SpeedMode speedMode = BothSpeeds;
};

// All five flags are copied, so a case's unset flags also overwrite what a fresh Options holds.
void apply(Options& options, const Flags& flags) {
    options.detail = flags.detail;
    options.full = flags.full;
    options.zero = flags.zero;
    options.brief = flags.brief;
    options.speedMode = flags.speedMode;
}

struct LinesCase {
    Flags flags;
    std::string connection;
    std::vector<std::string> urls;
};

// ASSERT stops the case before urls[i] is read when the expected list and the client's URLs differ
// in length.
void expectLines(const Connection& client, const LinesCase& item) {
    Options options;
    apply(options, item.flags);
    EXPECT_EQ(connectionLine(options, client), item.connection);
    ASSERT_EQ(client.urls.size(), item.urls.size());
    for (std::size_t i = 0; i < item.urls.size(); ++i) {
        EXPECT_EQ(urlLine(options, client, client.urls[i]), item.urls[i]);
    }
}

TEST(ReportLines, BusyClientInEveryCombinationOfOptions) {
    const std::string host = "  Host: ws10 [192.168.0.10]; User: alice";
    // The current 80.0 KB/s is 81920 bytes per second and the average 72.5 is 74267 (74267 / 1024
    // = 72.53). With detail the first URL shows its own 72.3 average, the second its average only;
    // zero adds the size: 0KB and delay_pool: 0 items otherwise hidden, and CurrentOnly prints no
    // space before KB/s.
    const LinesCase cases[] = {
        {{},
         host + " (size: 5MB 300KB, current/average speed: 80.0/72.5 KB/s)",
         {"    10.0.0.9:443", "    10.0.0.7:80"}},
        {{.speedMode = AverageOnly},
         host + " (size: 5MB 300KB, average speed: 72.5 KB/s)",
         {"    10.0.0.9:443", "    10.0.0.7:80"}},
        {{.detail = true},
         host + " (size: 5MB 300KB, current/average speed: 80.0/72.5 KB/s)",
         {"    10.0.0.9:443 (size: 5MB 300KB, current/average speed: 80.0/72.3 KB/s)",
          "    10.0.0.7:80 (average speed: 0.3 KB/s)"}},
        {{.detail = true, .full = true},
         host + " (sessions: 2, size: 5MB 300KB, current/average speed: 80.0/72.5 KB/s, "
                "max time: 1m 15s)",
         {"    10.0.0.9:443 (size: 5MB 300KB, time: 1m 15s, current/average speed: "
          "80.0/72.3 KB/s)",
          "    10.0.0.7:80 (time: 3s, average speed: 0.3 KB/s)"}},
        {{.detail = true, .full = true, .zero = true},
         host + " (sessions: 2, size: 5MB 300KB, current/average speed: 80.0/72.5 KB/s, "
                "max time: 1m 15s)",
         {"    10.0.0.9:443 (size: 5MB 300KB, time: 1m 15s, current/average speed: "
          "80.0/72.3 KB/s, delay_pool: 0)",
          "    10.0.0.7:80 (size: 0KB, time: 3s, average speed: 0.3 KB/s, delay_pool: 0)"}},
        {{.brief = true},
         host + " (sessions: 2, size: 5MB 300KB, current/average speed: 80.0/72.5 KB/s)",
         {"    10.0.0.9:443", "    10.0.0.7:80"}},
        {{.detail = true, .speedMode = CurrentOnly},
         host + " (size: 5MB 300KB, current speed: 80.0KB/s)",
         {"    10.0.0.9:443 (size: 5MB 300KB, current speed: 80.0KB/s)",
          "    10.0.0.7:80 (current speed: 0.0KB/s)"}},
    };
    for (const auto& item : cases) {
        expectLines(busyClient(), item);
    }
}

TEST(ReportLines, QuietClientShowsOnlyWhatIsNotZero) {
    // The quiet client has no name, so only its address shows, and with zero even max time: 0s and
    // a 0.0 speed appear.
    const LinesCase cases[] = {
        {{}, "  Host: 192.168.0.11", {"    10.0.0.5:443 (count: 3)"}},
        {{.detail = true, .full = true},
         "  Host: 192.168.0.11 (sessions: 1)",
         {"    10.0.0.5:443 (count: 3, delay_pool: 2)"}},
        {{.detail = true, .full = true, .zero = true},
         "  Host: 192.168.0.11 (sessions: 1, size: 0KB, average speed: 0.0 KB/s, max time: 0s)",
         {"    10.0.0.5:443 (count: 3, size: 0KB, time: 0s, average speed: 0.0 KB/s, "
          "delay_pool: 2)"}},
    };
    for (const auto& item : cases) {
        expectLines(quietClient(), item);
    }
}

TEST(ReportLines, SecondUserAddsUserItemsAndTheCountShowsWithoutDetail) {
    // A second user switches the label to Users and adds a user item to each URL line, even one
    // with an empty user.
    Connection client = busyClient();
    client.users = {"alice", "bob"};
    client.urls[1].user = "bob";
    UrlEntry anonymous = client.urls[1];
    anonymous.user = "";
    Options options;
    options.detail = true;
    EXPECT_EQ(connectionLine(options, client),
              "  Host: ws10 [192.168.0.10]; Users: alice, bob (size: 5MB 300KB, "
              "current/average speed: 80.0/72.5 KB/s)");
    EXPECT_EQ(urlLine(options, client, client.urls[0]),
              "    10.0.0.9:443 (size: 5MB 300KB, user: alice, current/average speed: "
              "80.0/72.3 KB/s)");
    EXPECT_EQ(urlLine(options, client, client.urls[1]),
              "    10.0.0.7:80 (user: bob, average speed: 0.3 KB/s)");
    EXPECT_EQ(urlLine(options, client, anonymous),
              "    10.0.0.7:80 (user: , average speed: 0.3 KB/s)");
}

TEST(ReportLines, ThresholdsOfSizesSpeedsAndDelayPools) {
    Connection client = quietClient();
    // A count of one is not shown, so only the varied items can appear in these lines.
    client.urls[0].count = 1;
    Options options;
    options.detail = true;
    options.full = true;
    struct Case {
        std::int64_t size;
        std::int64_t average;
        std::int32_t pool;
        std::string line;
    };
    // 1024 bytes and 103 bytes per second are the largest values still hidden; one more of each
    // shows as 1KB and 0.1 KB/s. A delay pool of -1 shows, though 0 is hidden.
    const Case cases[] = {
        {1024, 103, 0, "    10.0.0.5:443"},
        {1025, 104, 0, "    10.0.0.5:443 (size: 1KB, average speed: 0.1 KB/s)"},
        {0, 0, -1, "    10.0.0.5:443 (delay_pool: -1)"},
    };
    for (const auto& item : cases) {
        client.urls[0].size = item.size;
        client.urls[0].averageSpeed = item.average;
        client.urls[0].delayPool = item.pool;
        EXPECT_EQ(urlLine(options, client, client.urls[0]), item.line);
    }
    Connection quiet = quietClient();
    quiet.maxTime = 120;
    EXPECT_EQ(connectionLine(options, quiet), "  Host: 192.168.0.11 (sessions: 1, max time: 2m )");
}

TEST(ReportLines, SpeedSummaryForms) {
    // The arguments are the average, then the current speed, but the text puts the current first:
    // 74267 and 81920 give 80.0/72.5.
    EXPECT_EQ(speedSummary(BothSpeeds, 74267, 81920), "current/average speed: 80.0/72.5 KB/s");
    // 3145728 bytes per second is exactly 3 MB/s, printed in MB with two decimals, and each speed
    // then carries its own unit.
    EXPECT_EQ(speedSummary(BothSpeeds, 20000, 3145728),
              "current/average speed: 3.00MB/s / 19.5KB/s");
    // Equal speeds, or a current speed of 103 that is too slow to show, leave only the average.
    EXPECT_EQ(speedSummary(BothSpeeds, 5000, 5000), "average speed: 4.9 KB/s");
    EXPECT_EQ(speedSummary(BothSpeeds, 5000, 103), "average speed: 4.9 KB/s");
    EXPECT_EQ(speedSummary(AverageOnly, 5000, 81920), "average speed: 4.9 KB/s");
    EXPECT_EQ(speedSummary(CurrentOnly, 5000, 81920), "current speed: 80.0KB/s");
    EXPECT_EQ(speedSummary(static_cast<SpeedMode>(9), 5000, 81920), "");
}

TEST(ReportLines, HostTextByModeLookupsAndStripping) {
    const Connection client = busyClient();
    struct Case {
        HostsMode mode;
        bool lookups;
        bool strip;
        std::string text;
    };
    // ws10 is the hosts-file name cut at its first dot when stripping is on; without lookups every
    // mode falls back to the address.
    const Case cases[] = {
        {NameAndIp, true, true, "ws10 [192.168.0.10]"},
        {NameAndIp, true, false, "ws10.office.example.org [192.168.0.10]"},
        {NameOnly, true, true, "ws10"},
        {IpOnly, true, true, "192.168.0.10"},
        {NameAndIp, false, true, "192.168.0.10"},
        {NameOnly, false, true, "192.168.0.10"},
        {static_cast<HostsMode>(5), true, true, ""},
    };
    for (const auto& item : cases) {
        Options options;
        options.hostsMode = item.mode;
        options.hostnameLookups = item.lookups;
        options.stripDomain = item.strip;
        EXPECT_EQ(hostText(options, client), item.text);
    }
    Options options;
    EXPECT_EQ(hostText(options, quietClient()), "192.168.0.11");  // no name: shown once
}

TEST(ReportLines, HeaderLine) {
    Options options;
    // 74267 bytes per second give 72.5 KB/s; 50 and 103 are too slow to show unless zero is set,
    // which prints 0.0 for 50.
    EXPECT_EQ(headerLine(options, 3, 2, 74267, 0),
              "\nActive connections: 3, active hosts: 2, average speed: 72.5 KB/s\n");
    EXPECT_EQ(headerLine(options, 1, 1, 50, 0), "\nActive connections: 1, active hosts: 1\n");
    EXPECT_EQ(headerLine(options, 1, 1, 103, 0), "\nActive connections: 1, active hosts: 1\n");
    options.zero = true;
    EXPECT_EQ(headerLine(options, 1, 1, 50, 0),
              "\nActive connections: 1, active hosts: 1, average speed: 0.0 KB/s\n");
    // Any user or host filter empties the header line.
    options.users = {"alice"};
    EXPECT_EQ(headerLine(options, 1, 1, 50, 0), "");
    options.users.clear();
    options.hosts = {"10.0.0.0/8"};
    EXPECT_EQ(headerLine(options, 1, 1, 50, 0), "");
}

}  // namespace
}  // namespace reqwatch

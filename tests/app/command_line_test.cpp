/*
 * Checks the command-line parser in two ways: parse fills an Options and returns a status and
 * error text, while runReqwatch runs the built program and captures its exit status, standard
 * output and standard error. A parse status of -1 lets the run go on, even with a warning in err,
 * and 1 marks a refused argument; the program exits with 1 on mistakes and with 0 for help.
 * expectedUsage holds the whole help text, which is compared byte for byte.
 */
#include "app/command_line.h"
#include "select/url_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "parsed_command_line.h"
#include "support/process.h"

namespace reqwatch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::runReqwatch;

// The settings file in force: the tests run with a settings folder of
// their own (XDG_CONFIG_HOME).
std::string settingsInForce() {
    // Without the variable this yields an empty path, and the help's --config default must then
    // equal it.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return config != nullptr ? std::string(config) + "/reqwatch/config" : "";
}

// invokedAs is the program path, which the usage line repeats; any change to the help text must
// also be made here, because the tests compare it whole.
std::string expectedUsage(const std::string& invokedAs) {
    return "reqwatch (shows active connections for squid)\n"
           "version " REQWATCH_PROJECT_VERSION
           "\n"
           "\n"
           "Usage:\n" +
           invokedAs +
           " [--help] [--host host] [--port port] [--pass password] [--hosts host1,host...]"
           " [--users user1,user2] [--brief] [--detail] [--full] [--zero] [-c] [--once]"
           " [-r seconds] [-n] [-S] [--timeout seconds] [--format format] [--samples n] [--top k]"
           " [--lookup-timeout seconds] [--pass-file file] [--config file] [--no-config]"
           " [--listen [address]:port] [--web-config file]"
           " [--group-by key] [--min-speed speed] [--min-time seconds] [--url regex]"
           "\n\t--help                       - show this help;"
           "\n\t--host   (-h) host           - address of Squid server. Default - '127.0.0.1';"
           "\n\t--port   (-p) port           - port of Squid server. Default - '3128';"
           "\n\t--pass   (-P) password       - manager password;"
           "\n\t--hosts  (-H) host1,host2... - comma-separated list of clients (by ip[/mask]) to"
           " show;"
           "\n\t--users  (-u) user1,user2... - comma-separated list of clients (by login) to show;"
           "\n\t--brief  (-b)                - display brief per-connection information, omits"
           " URLs;"
           "\n\t--detail (-d)                - display detailed information (size, username and"
           " average speed) for each URL in each connection;"
           "\n\t--full   (-f)                - display full details (size, username, average"
           " speed, delay pool and elapsed time) for each URL in each connection;"
           "\n\t--zero   (-z)                - display zero values instead of silently omitting"
           " them;"
           "\n\t-c                           - do not compact the display of multiple"
           " occurrences of the same URL in a single connection;"
           "\n\t--once   (-o)                - disable interactive mode, just print statistics"
           " once to stdout;"
           "\n\t--refreshinterval (-r) sec   - set the refresh-interval for interactive mode;"
           "\n\t-n                           - do not do hostname lookups;"
           "\n\t-S                           - do not strip domain part of hostname;"
           "\n\t--timeout sec                - give up a fetch that takes longer than this;"
           "\n\t--format format              - output of --once: report, json or openmetrics;"
           "\n\t--samples n                  - with --once, take n samples -r seconds apart, 0"
           " for no end;"
           "\n\t--top k                      - show only the first k clients (in openmetrics, the"
           " k with series of their own. Default - '20');"
           "\n\t--lookup-timeout sec         - with --once, wait at most this long for host names"
           " after each sample. Default - '2';"
           "\n\t--pass-file file             - read the manager password from the first line of"
           " this file;"
           "\n\t--config file                - read the settings from this file. Default - '" +
           settingsInForce() +
           "';"
           "\n\t--no-config                  - start with the built-in settings;"
           "\n\t--listen [address]:port      - serve Prometheus metrics over HTTP instead of the"
           " display. Default port - '9739';"
           "\n\t--web-config file            - with --listen, TLS and basic authentication as"
           " this file says (the Prometheus exporter web configuration);"
           "\n\t--group-by key               - group requests by client, login, destination or "
           "pool. Default - 'client';"
           "\n\t--min-speed speed            - hide requests below this current speed in bytes "
           "per second, with K or M for 1024 or 1048576 (50K, 1.5M);"
           "\n\t--min-time sec               - hide requests running for less than this;"
           "\n\t--url regex                  - show only requests whose URL matches this "
           "extended regular expression."
           "\n";
}

// These are the values parse leaves with no arguments. topGiven false means shownClientLimit lets
// every client through, and a lookupTimeout of 2 matches the default the help states.
TEST(CommandLine, DefaultsWithoutArguments) {
    Options options;
    EXPECT_EQ(parse(options, {}).status, -1);
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_EQ(options.port, 3128);
    EXPECT_EQ(options.pass, "");
    EXPECT_EQ(options.refreshInterval, 2);
    EXPECT_TRUE(options.interactive);
    EXPECT_TRUE(options.compactSameUrls);
    EXPECT_TRUE(options.hostnameLookups);
    EXPECT_TRUE(options.stripDomain);
    EXPECT_FALSE(options.brief || options.detail || options.full || options.zero);
    EXPECT_FALSE(options.topGiven);
    EXPECT_EQ(options.lookupTimeout, 2);
}

TEST(CommandLine, SetsEveryOptionInCommandLineOrder) {
    Options options;
    const auto parsed = parse(options, {"-h",       "proxy.example",
                                        "--port",   "8080",
                                        "-P",       "",
                                        "--pass",   "secret",
                                        "-b",       "-z",
                                        "-o",       "-c",
                                        "-n",       "-S",
                                        "ignored",  "-r",
                                        "7",        "--host",
                                        "10.1.1.1", "--top",
                                        "5",        "--lookup-timeout",
                                        "0"});
    EXPECT_EQ(parsed.status, -1);
    EXPECT_EQ(options.host, "10.1.1.1");
    EXPECT_EQ(options.port, 8080);
    EXPECT_EQ(options.pass, "secret");
    EXPECT_TRUE(options.brief);
    EXPECT_TRUE(options.zero);
    EXPECT_FALSE(options.interactive);
    // -c clears compactSameUrls, so groupShown skips compactUrls.
    EXPECT_FALSE(options.compactSameUrls);
    EXPECT_FALSE(options.hostnameLookups);
    EXPECT_FALSE(options.stripDomain);
    EXPECT_EQ(options.refreshInterval, 7);
    EXPECT_EQ(options.top, 5);
    EXPECT_TRUE(options.topGiven);
    // Zero lies inside the lookup timeout's range of 0 to 3600.
    EXPECT_EQ(options.lookupTimeout, 0);
}

TEST(CommandLine, GroupingAndThresholds) {
    Options options;
    EXPECT_EQ(options.groupBy, ByClient);
    // The second --group-by replaces the first, and 1.5M works out as 1.5 × 1048576 = 1572864
    // bytes per second.
    const auto parsed = parse(options, {"--group-by", "pool", "--group-by", "login", "--min-speed",
                                        "1.5M", "--min-time", "45", "--url", "^http://[a-z]+/"});
    EXPECT_EQ(parsed.status, -1) << parsed.err;
    EXPECT_EQ(options.groupBy, ByLogin);
    EXPECT_EQ(options.minSpeed, 1572864);
    EXPECT_EQ(options.minTime, 45);
    EXPECT_EQ(options.urlText, "^http://[a-z]+/");
    ASSERT_NE(options.urlPattern, nullptr);
    EXPECT_TRUE(options.urlPattern->matches("http://abc/x"));
    EXPECT_FALSE(options.urlPattern->matches("https://abc/x"));
    // An empty expression is no URL filter.
    ASSERT_EQ(parse(options, {"--url", "", "--min-speed", "0"}).status, -1);
    EXPECT_EQ(options.urlPattern, nullptr);
    EXPECT_EQ(options.minSpeed, 0);
}

TEST(CommandLine, FullImpliesDetailButNotTheOtherWayRound) {
    Options full;
    // -f sets detail as well as full, while --detail alone leaves full off.
    parse(full, {"-f"});
    EXPECT_TRUE(full.full);
    EXPECT_TRUE(full.detail);
    Options detail;
    parse(detail, {"--detail"});
    EXPECT_FALSE(detail.full);
    EXPECT_TRUE(detail.detail);
}

TEST(CommandLine, FilterListsAreSplitAndUsersLowerCased) {
    Options options;
    // Upper-case ASCII letters in logins are lowered and the non-ASCII bytes pass unchanged; host
    // entries keep their prefixes as written.
    parse(options, {"-u", "Alice,BOB,Jos\xc3\xa9", "-H", "10.0.0.0/8,2001:db8::/32,::1"});
    EXPECT_THAT(options.users, ElementsAre("alice", "bob", "jos\xc3\xa9"));
    EXPECT_THAT(options.hosts, ElementsAre("10.0.0.0/8", "2001:db8::/32", "::1"));
    // A second parse replaces both lists. An empty login between commas is kept as an entry, while
    // a trailing comma after the hosts adds none.
    parse(options, {"--users", "a,,b", "--hosts", "10.0.0.1,"});
    EXPECT_THAT(options.users, ElementsAre("a", "", "b"));
    EXPECT_THAT(options.hosts, ElementsAre("10.0.0.1"));
}

TEST(CommandLine, AHostsEntryThatIsNoAddressIsRefusedByName) {
    struct Case {
        std::string hosts;
        std::string err;  // empty: taken
    };
    const Case cases[] = {
        {"bogus",
         "-H (--hosts): 'bogus' is not an IPv4 or IPv6 address with an optional /prefix\n"},
        {"10.0.0.0/8,WS10",
         "-H (--hosts): 'WS10' is not an IPv4 or IPv6 address with an optional /prefix\n"},
        {"10.0.0.0/33",
         "-H (--hosts): '10.0.0.0/33': an IPv4 address takes a prefix length of 0 "
         "to 32 or a dotted mask\n"},
        {"10.0.0.1,,10.0.0.2", "-H (--hosts): an empty entry\n"},
        {"2001:db8::5", ""},
        {"255.255.255.255", ""},
        {"10.0.0.0/255.0.0.0", ""},
    };
    for (const auto& item : cases) {
        Options options;
        const auto parsed = parse(options, {"-H", item.hosts});
        EXPECT_EQ(parsed.status, item.err.empty() ? -1 : 1) << item.hosts;
        EXPECT_EQ(parsed.err, item.err);
        EXPECT_EQ(options.hosts.empty(), !item.err.empty()) << item.hosts;
    }
}

TEST(CommandLine, APortOutsideOneTo65535IsRefused) {
    // Only a port that is really where the program connects is taken.
    for (const std::string port : {"0", "-1", "65536", "70000", "4294967297"}) {
        Options options;
        const auto parsed = parse(options, {"-p", port});
        EXPECT_EQ(parsed.status, 1) << port;
        EXPECT_EQ(parsed.err, "-p (--port): " + port + " is out of range; give 1 to 65535\n")
            << port;
        // A refused port leaves the default 3128 in place.
        EXPECT_EQ(options.port, 3128);
    }
    Options options;
    // Both ends of the range 1 to 65535 are taken, and the last value wins.
    parse(options, {"-p", "1", "--port", "65535"});
    EXPECT_EQ(options.port, 65535);
}

TEST(CommandLine, RefreshIntervalOutOfRangeKeepsTheCurrentOne) {
    struct Case {
        std::vector<std::string> arguments;
        int interval;
        std::string err;
    };
    // An out-of-range interval only warns, and the message ends with the value that stays in
    // force.
    const auto message = [](const std::string& value, int kept) {
        return "-r (--refreshinterval): " + value +
               " is out of range; give 1 to 2147483647 seconds; using " + std::to_string(kept) +
               "\n";
    };
    // The third case keeps the 5 from the earlier -r. 2147483648 is one above the largest int and
    // is refused, while 2147483647 is taken without a word.
    const Case cases[] = {
        {{"-r", "0"}, 2, message("0", 2)},
        {{"-r", "-5"}, 2, message("-5", 2)},
        {{"-r", "5", "-r", "0"}, 5, message("0", 5)},
        {{"-r", "2147483648"}, 2, message("2147483648", 2)},
        {{"-r", "2147483647"}, 2147483647, ""},
    };
    for (const auto& item : cases) {
        Options options;
        const auto parsed = parse(options, item.arguments);
        // The status stays -1 even with a warning, so the run goes on.
        EXPECT_EQ(parsed.status, -1);
        EXPECT_EQ(options.refreshInterval, item.interval);
        EXPECT_EQ(parsed.err, item.err);
    }
}

TEST(CommandLine, ATimeoutOfZeroIsNoLimitAndNoneSetIsMinusOne) {
    Options unset;
    parse(unset, {});
    // -1 stands for no --timeout given, as distinct from 0, which asks for no limit.
    EXPECT_EQ(unset.timeout, -1);
    Options zero;
    EXPECT_EQ(parse(zero, {"--timeout", "0"}).status, -1);
    EXPECT_EQ(zero.timeout, 0);
}

// The command line through the real executable: what a user sees.
TEST(CommandLineProgram, HelpPrintsTheUsageTextAndSucceeds) {
    // The usage line must name the same path the program was run by, REQWATCH_BINARY.
    const auto result = runReqwatch({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedUsage(REQWATCH_BINARY));
    EXPECT_EQ(result.err, "");
}

TEST(CommandLineProgram, MistakesPrintTheUsageOnStandardErrorAndFail) {
    // A typo must not look like success to a script; "-?" asks for help.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x"}, {"--bogus"}, {"-h"}, {"--port"}, {"-o", "-r"}}) {
        // -h and --port lack their value, and -o -r ends before -r gets one, so each is a mistake
        // rather than a request for help.
        const auto result = runReqwatch(arguments);
        EXPECT_EQ(result.status, 1) << arguments.back();
        EXPECT_EQ(result.out, "") << arguments.back();
        // Standard error must end with the full usage but hold more than the usage alone, since
        // the explanation of the mistake comes first.
        EXPECT_THAT(result.err, ::testing::EndsWith(expectedUsage(REQWATCH_BINARY)))
            << arguments.back();
        EXPECT_NE(result.err, expectedUsage(REQWATCH_BINARY)) << "getopt's own diagnostic";
    }
    // Help through -? goes to standard output, not standard error, and exits with 0.
    const auto help = runReqwatch({"-?"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, expectedUsage(REQWATCH_BINARY));
}

TEST(CommandLineProgram, BadNumbersEndWithStatusOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Each case expects only its message on standard error, with no usage after it, and nothing on
    // standard output. 99999999999999999999 counts as a number out of range rather than as text,
    // and an empty value counts as no number.
    const Case cases[] = {
        {{"-p", "abc"}, "-p (--port): 'abc' is not a number; give 1 to 65535\n"},
        {{"--port", "80x"}, "-p (--port): '80x' is not a number; give 1 to 65535\n"},
        {{"-p", "99999999999999999999"},
         "-p (--port): 99999999999999999999 is out of range; give 1 to 65535\n"},
        {{"-p", "70000"}, "-p (--port): 70000 is out of range; give 1 to 65535\n"},
        {{"-r", "5s"},
         "-r (--refreshinterval): '5s' is not a number; give 1 to 2147483647 seconds\n"},
        {{"--refreshinterval", ""},
         "-r (--refreshinterval): '' is not a number; give 1 to 2147483647 seconds\n"},
        {{"--timeout", "99999999999"},
         "--timeout: 99999999999 is out of range; give 0 (no limit) to 2147483647 seconds\n"},
        {{"--timeout", "-1"},
         "--timeout: -1 is out of range; give 0 (no limit) to 2147483647 seconds\n"},
        {{"--once", "--samples", "abc"},
         "--samples: 'abc' is not a number; give 0 (no end) to 2147483647\n"},
        {{"--once", "--top", "-3"}, "--top: -3 is out of range; give 0 to 2147483647\n"},
        {{"--lookup-timeout", "3601"},
         "--lookup-timeout: 3601 is out of range; give 0 to 3600 seconds\n"},
        {{"--lookup-timeout", "-1"},
         "--lookup-timeout: -1 is out of range; give 0 to 3600 seconds\n"},
        {{"--group-by", "user"},
         "--group-by: 'user' is not one of client, login, destination, pool\n"},
        {{"--min-speed", "50KB"},
         "--min-speed: '50KB' is not a speed; give bytes per second, with K or M for 1024 or "
         "1048576 (50K, 1.5M)\n"},
        {{"--min-time", "1m"},
         "--min-time: '1m' is not a number; give 0 (any) to 2147483647 seconds\n"},
        {{"--min-time", "-3"},
         "--min-time: -3 is out of range; give 0 (any) to 2147483647 seconds\n"},
        {{"--url", "video(["}, "Invalid URL expression 'video([': missing ]: [\n"},
        {{"--url", "a{2,1}"}, "Invalid URL expression 'a{2,1}': invalid repetition size: {2,1}\n"},
    };
    for (const auto& item : cases) {
        const auto result = runReqwatch(item.arguments);
        EXPECT_EQ(result.status, 1) << item.err;
        EXPECT_EQ(result.out, "");
        // The URL messages carry RE2's own error text after the expression, so they depend on the
        // RE2 in use.
        EXPECT_EQ(result.err, item.err);
    }
}

TEST(CommandLineProgram, RefreshWarningGoesOnAndTheRunStillHappens) {
    // -r 0 only warns; the once-only run then fails to reach a closed port.
    const auto result = runReqwatch({"-r", "5", "-r", "0", "--once", "-h", "127.0.0.1", "-p", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("-r (--refreshinterval): 0 is out of range; give 1 to "
                                      "2147483647 seconds; using 5\n"));
    EXPECT_THAT(result.err, HasSubstr(" while connecting to 127.0.0.1:1\n"));
}

}  // namespace
}  // namespace reqwatch

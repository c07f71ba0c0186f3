// The settings file, the password file and REQWATCH_PASSWORD: what each
// sets, which wins, and what a bad one says.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/command_line.h"
#include "app/password_source.h"
#include "app/proxy_list.h"
#include "app/settings_file.h"
#include "cachemgr/base64.h"
#include "cachemgr/fetch_settings.h"
#include "parsed_command_line.h"
#include "select/url_pattern.h"
#include "support/fake_cache_manager.h"
#include "support/process.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TemporaryFolder;

// A home of the test's own: the default settings file lies in it.
class SettingsTest : public ::testing::Test {
  protected:
    // Points XDG_CONFIG_HOME at the test's own folder, so the default settings file is
    // home/reqwatch/config and not the user's. It also clears REQWATCH_PASSWORD, so a value left
    // in the environment cannot turn up as a password in any case.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        unsetenv("REQWATCH_PASSWORD");
    }
    // One test sets REQWATCH_PASSWORD. Clearing it here keeps it from reaching later tests in the
    // same process.
    void TearDown() override { unsetenv("REQWATCH_PASSWORD"); }
    // Creates the reqwatch folder with mode 0700, ignoring the failure when it already exists, so
    // the helper can be called again and again. Each call truncates and rewrites the default
    // settings file and returns its path. The file's mode is left to the process umask.
    std::string writeDefault(const std::string& text) {
        mkdir(home.file("reqwatch").c_str(), 0700);
        const std::string path = home.file("reqwatch/config");
        std::ofstream(path) << text;
        return path;
    }

    // One temporary folder per test object. It lives as long as the test, so every path built from
    // it stays valid until TearDown.
    TemporaryFolder home;
};

// Each key is set once in the default file, and parse with no arguments reads that file. The
// pass-file line has leading spaces and spaces around its value, so the value must come back
// trimmed.
TEST_F(SettingsTest, EveryKeySetsItsSettingAndTheCommandLineOverridesIt) {
    const std::string secret = home.writeFile("secret", "s3cret\n", 0600);
    writeDefault(
        "# settings\n\n"
        "host = proxy.example\nport=8080\n  pass-file =  " +
        secret +
        "  \nrefreshinterval = 7\ntimeout = 9\nhosts = 10.0.0.0/8,10.1.2.3\nusers = Alice,bob\n"
        "brief = on\nfull = on\ndetail = off\nzero = yes\ncompact-urls = off\n"
        "cut-long-urls = false\nlookups = no\nstrip-domain = off\nspeed = current\n"
        "order = time\nnames = ip\ngroup-by = destination\nmin-speed = 1.5M\nmin-time = 30\n"
        "url = \\.(iso|mp4)$\n");
    Options options;
    // -1 is what parse returns when the program should go on running. The tests below get 0 for
    // --help and 1 for any error.
    ASSERT_EQ(parse(options, {}).status, -1);
    EXPECT_EQ(options.groupBy, ByDestination);
    // 1.5M is 1.5 × 1048576 = 1572864 bytes per second.
    EXPECT_EQ(options.minSpeed, 1572864);
    EXPECT_EQ(options.minTime, 30);
    EXPECT_EQ(options.urlText, "\\.(iso|mp4)$");
    ASSERT_NE(options.urlPattern, nullptr);
    EXPECT_TRUE(options.urlPattern->matches("http://a/b.iso"));
    EXPECT_EQ(options.host, "proxy.example");
    EXPECT_EQ(options.port, 8080);
    EXPECT_EQ(options.pass, "s3cret");
    EXPECT_EQ(options.passFile, secret);
    EXPECT_EQ(options.refreshInterval, 7);
    EXPECT_EQ(options.timeout, 9);
    EXPECT_THAT(options.hosts, ElementsAre("10.0.0.0/8", "10.1.2.3"));
    // "Alice" in the file comes back lowercased as "alice".
    EXPECT_THAT(options.users, ElementsAre("alice", "bob"));
    EXPECT_TRUE(options.brief);
    EXPECT_TRUE(options.full);
    EXPECT_FALSE(options.detail);  // after full, which set it
    EXPECT_TRUE(options.zero);
    EXPECT_FALSE(options.compactSameUrls);
    EXPECT_FALSE(options.compactLongUrls);
    EXPECT_FALSE(options.hostnameLookups);
    EXPECT_FALSE(options.stripDomain);
    EXPECT_EQ(options.speedMode, CurrentOnly);
    // The file value "time" selects ByMaxTime.
    EXPECT_EQ(options.sortOrder, ByMaxTime);
    EXPECT_EQ(options.hostsMode, IpOnly);

    Options overridden;
    // Command-line options win over the file. -H "" empties the hosts list. -P gives the password
    // directly, and it also clears the pass-file taken from the file.
    ASSERT_EQ(
        parse(overridden, {"-h", "other", "-p", "3129", "-r", "3", "-H", "", "-P", "typed"}).status,
        -1);
    EXPECT_EQ(overridden.host, "other");
    EXPECT_EQ(overridden.port, 3129);
    EXPECT_EQ(overridden.refreshInterval, 3);
    EXPECT_TRUE(overridden.hosts.empty());
    EXPECT_EQ(overridden.pass, "typed");
    EXPECT_EQ(overridden.passFile, "");

    Options builtIn;  // --no-config: the defaults, whatever the file says
    ASSERT_EQ(parse(builtIn, {"--no-config"}).status, -1);
    // Even with a settings file present, --no-config leaves the built-in host and no password.
    EXPECT_EQ(builtIn.host, "127.0.0.1");
    EXPECT_EQ(builtIn.pass, "");
}

// The options are written out, read back and compared as text. Any key that is written but not
// read, or read differently, would break the equality.
TEST_F(SettingsTest, TheSettingsRoundTripThroughTheWrittenFile) {
    Options options;
    options.host = "a.example,b.example:3130";
    options.port = 8080;
    options.passFile = home.writeFile("secret", "pw\n", 0600);
    options.pass = "pw";
    options.refreshInterval = 11;
    options.timeout = 4;
    options.hosts = {"10.0.0.0/8", "192.168.1.1"};
    options.users = {"alice"};
    options.brief = true;
    options.full = true;
    options.detail = false;
    options.zero = true;
    options.compactSameUrls = false;
    options.compactLongUrls = false;
    options.hostnameLookups = false;
    options.stripDomain = false;
    options.speedMode = AverageOnly;
    options.sortOrder = ByAverageSpeed;
    options.hostsMode = NameOnly;
    options.groupBy = ByPool;
    options.minSpeed = 51200;
    options.minTime = 12;
    options.urlText = "^https?://[^/]*video";
    options.urlPattern = compileUrlPattern(options.urlText);
    const std::string path = home.file("deep/folder/config");
    // The folders deep/folder do not exist yet, so writeSettingsFile must create them. It returns
    // nullopt on success.
    ASSERT_EQ(writeSettingsFile(path, options), std::nullopt);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The file is private (0600) whatever the umask, because it names the password file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, Not(HasSubstr("pw\n")));  // the password itself never
    EXPECT_THAT(text, HasSubstr("pass-file = " + options.passFile + "\n"));
    // 51200 bytes per second is 50 × 1024, so it is written as 50K.
    EXPECT_THAT(text, HasSubstr("\ngroup-by = pool\nmin-speed = 50K\nmin-time = 12\n"
                                "url = ^https?://[^/]*video\n"));

    Options read;
    ASSERT_EQ(readSettingsFile(path, true, read), std::nullopt);
    EXPECT_EQ(settingsText(read), settingsText(options));
    EXPECT_EQ(read.host, options.host);
    EXPECT_EQ(read.detail, false);
    EXPECT_EQ(read.full, true);
    EXPECT_EQ(read.groupBy, ByPool);
    EXPECT_EQ(read.minSpeed, 51200);
    ASSERT_NE(read.urlPattern, nullptr);
    EXPECT_TRUE(read.urlPattern->matches("https://cdn.video.example/x"));

    // Without a pass file no pass-file line, and never the password.
    options.passFile.clear();
    options.pass = "typed-secret";
    // Not even the substring "pass" appears, which rules out both a pass-file line and a pass
    // line.
    EXPECT_THAT(settingsText(options), Not(HasSubstr("pass")));
}

// Each bad line is the third line of the file, after a comment and a valid line. The ":3:" in the
// message shows that comment lines are counted.
TEST_F(SettingsTest, ABadLineStopsTheProgramNamingFileAndLine) {
    const std::string path = home.file("settings");
    struct Case {
        std::string line;
        std::string reason;
    };
    const Case cases[] = {
        {"colour = red", "unknown key 'colour'"},
        {"just words", "not a 'key = value' line"},
        {"port = 70000", "port: 70000 is out of range; give 1 to 65535"},
        {"port = 80x", "port: '80x' is not a number; give 1 to 65535"},
        {"refreshinterval = 0", "refreshinterval: 0 is out of range; give 1 to 2147483647 seconds"},
        {"timeout = 99999999999",
         "timeout: 99999999999 is out of range; give 0 (no limit) to 2147483647 seconds"},
        {"hosts = 10.0.0.0/8,bogus",
         "hosts: 'bogus' is not an IPv4 or IPv6 address with an optional /prefix"},
        {"brief = maybe", "brief: 'maybe' is not on or off"},
        {"order = random", "order: 'random' is not one of size, current, average, time, 10s, 60s"},
        {"group-by = user", "group-by: 'user' is not one of client, login, destination, pool"},
        {"min-speed = fast",
         "min-speed: 'fast' is not a speed; give bytes per second, with K or M for 1024 or "
         "1048576 (50K, 1.5M)"},
        {"min-time = -1", "min-time: -1 is out of range; give 0 (any) to 2147483647 seconds"},
        {"url = (a", "url: Invalid URL expression '(a': missing ): (a"},
        {"host =", "host: no host given"},
        {"host = a,,b", "host: Unknown host - an empty entry in the list"},
        {"pass = secret",
         "a password is not kept in the settings file; name a file that holds it with pass-file"},
    };
    for (const auto& item : cases) {
        // Each case truncates the file, so only one bad line is present at a time.
        std::ofstream(path) << "# comment\nzero = on\n" << item.line << "\n";
        Options options;
        const auto parsed = parse(options, {"--config", path});
        EXPECT_EQ(parsed.status, 1) << item.line;
        EXPECT_EQ(parsed.err, path + ":3: " + item.reason + "\n");
    }
    // A --config file must be there; a missing default file is no failure.
    Options options;
    // A file named with --config must exist. The default file, when it is missing, is simply
    // skipped, as the last check shows.
    const auto missing = parse(options, {"--config", home.file("nothing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Cannot read the settings file " + home.file("nothing") +
                               ": No such file or directory\n");
    // No file exists at home/reqwatch/config in this test, so this covers the missing default
    // file.
    EXPECT_EQ(parse(options, {}).status, -1);
}

// The file holds a CRLF line followed by a second line. Only the first line is the password, with
// its CR removed.
TEST_F(SettingsTest, ThePasswordComesFromTheLastOptionThenAPassFileThenTheEnvironment) {
    const std::string file = home.writeFile("secret", "from-file\r\nsecond line\n", 0600);
    const std::string other = home.writeFile("other", "from-other", 0600);
    setenv("REQWATCH_PASSWORD", "from-environment", 1);
    struct Case {
        std::string settings;
        std::vector<std::string> arguments;
        std::string password;
    };
    // Of -P and --pass-file, whichever comes last wins. A command-line pass-file beats the
    // settings file's pass-file. -P "" gives an empty password instead of falling back to the file
    // or the environment.
    const Case cases[] = {
        {"", {}, "from-environment"},
        {"", {"-P", "typed"}, "typed"},
        {"", {"--pass-file", file}, "from-file"},
        {"", {"--pass-file", file, "-P", "typed"}, "typed"},
        {"", {"-P", "typed", "--pass-file", file}, "from-file"},
        {"pass-file = " + other + "\n", {}, "from-other"},
        {"pass-file = " + other + "\n", {"--pass-file", file}, "from-file"},
        {"pass-file = " + other + "\n", {"-P", ""}, ""},
    };
    for (const auto& item : cases) {
        // An empty settings text still rewrites the file, so a pass-file line from the previous
        // case cannot carry over.
        writeDefault(item.settings);
        Options options;
        ASSERT_EQ(parse(options, item.arguments).status, -1) << item.settings;
        EXPECT_EQ(options.pass, item.password) << ::testing::PrintToString(item.arguments);
    }
}

// Modes 0620, 0602 and 0666 each let someone other than the owner write the file.
TEST_F(SettingsTest, ASettingsFileOthersMayWriteIsRefused) {
    // Whoever may write it could point the host at a server of their own.
    for (const mode_t mode : {0620, 0602, 0666}) {
        const std::string path = writeDefault("host = 10.0.0.1\n");
        // chmod runs after writing, because the mode set by ofstream depends on the umask.
        chmod(path.c_str(), mode);
        Options options;
        const auto parsed = parse(options, {});
        EXPECT_EQ(parsed.status, 1) << std::oct << mode;
        EXPECT_EQ(parsed.err, "The settings file " + path +
                                  " can be written by others; make it private with chmod 600 " +
                                  path + "\n");
    }
    const std::string path = writeDefault("host = 10.0.0.1\n");
    // Read permission for others is allowed for the settings file. The password file, tested
    // below, may not have it.
    chmod(path.c_str(), 0644);  // readable by others, as many a settings file is
    Options options;
    EXPECT_EQ(parse(options, {}).status, -1);
    EXPECT_EQ(options.host, "10.0.0.1");
}

TEST_F(SettingsTest, APassFileIsRelativeToTheSettingsFolderAndTildeIsHome) {
    // Creates the reqwatch folder so the password file can be written into it.
    writeDefault("");  // the settings folder first
    const std::string secret = home.writeFile("reqwatch/pw", "from-folder\n", 0600);
    home.writeFile("pw-in-home", "from-home\n", 0600);
    // HOME is saved here and set back at the end. If HOME was unset, it comes back as an empty
    // string rather than unset.
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    // Pointing HOME at the test folder makes ~/pw-in-home resolve to home/pw-in-home.
    setenv("HOME", home.path().c_str(), 1);
    struct Case {
        std::string line;
        std::string file;
        std::string password;
    };
    const Case cases[] = {
        {"pass-file = pw", secret, "from-folder"},
        {"pass-file = ./pw", secret, "from-folder"},
        {"pass-file = ~/pw-in-home", home.file("pw-in-home"), "from-home"},
        {"pass-file = ../pw-in-home", home.file("pw-in-home"), "from-home"},
    };
    for (const auto& item : cases) {
        writeDefault(item.line + "\n");
        Options options;
        const auto parsed = parse(options, {});  // started anywhere: the folder is the file's
        EXPECT_EQ(parsed.status, -1) << item.line << ": " << parsed.err;
        EXPECT_EQ(options.passFile, item.file) << item.line;
        EXPECT_EQ(options.pass, item.password) << item.line;
        // passSource records that the password came from a file and not from -P or the
        // environment.
        EXPECT_EQ(options.passSource, PasswordFile);
    }
    setenv("HOME", oldHome.c_str(), 1);
}

// An existing file is saved over in place. Each line keeps its spacing, and only the text after
// "=" changes where the value differs.
TEST_F(SettingsTest, SavingKeepsCommentsBlankLinesAndOrderAndChangesOnlyValues) {
    const std::string path = writeDefault(
        "# my proxy\n"
        "\n"
        "users=alice\n"
        "hosts = 10.0.0.0/8\n"
        "pass-file = pw   \n"
        "  # what to show\n"
        "brief = yes\n"
        "port =   3128\n");
    // The pass-file line names "pw", which resolves to the settings folder, so the file is placed
    // there.
    home.writeFile("reqwatch/pw", "secret\n", 0600);
    Options options;
    // -p 8080 changes the port away from the file's 3128, so the port line must be rewritten.
    ASSERT_EQ(parse(options, {"-p", "8080"}).status, -1);
    // Adds a second user whose name contains non-ASCII bytes. They must be written through
    // unchanged.
    options.users = {"alice", "jos\xc3\xa9"};
    options.hosts.clear();  // cleared at the H prompt
    // parse set settingsPath to the default file it read, so this writes back over that same file.
    ASSERT_EQ(writeSettingsFile(options.settingsPath, options), std::nullopt);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The lines as written, but for the changed values; then the keys the
    // file did not have, in their usual order.
    std::string expected =
        "# my proxy\n"
        "\n"
        "users=alice,jos\xc3\xa9\n"
        "hosts = \n"
        "pass-file = pw   \n"
        "  # what to show\n"
        "brief = yes\n"
        "port =   8080\n"
        "host = 127.0.0.1\n"
        "refreshinterval = 2\n"
        "full = off\n";
    // StartsWith leaves room for more of the missing keys after full. The "hosts = " line shows
    // that an emptied list keeps its line with an empty value.
    EXPECT_THAT(text, ::testing::StartsWith(expected));
    EXPECT_THAT(text, Not(HasSubstr("timeout")));  // none was set
    Options read;
    // Reading the saved file again must give the same settings as the ones written.
    ASSERT_EQ(parse(read, {}).status, -1);
    EXPECT_EQ(settingsText(read), settingsText(options));
}

// An unusable XDG_CONFIG_HOME falls back to HOME/.config. The reason goes to stderr once per
// parse.
TEST_F(SettingsTest, AnXdgConfigHomeThatIsNotAFolderIsToldAndIgnored) {
    const std::string notFolder = home.writeFile("a-file", "", 0600);
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    setenv("HOME", home.path().c_str(), 1);
    struct Case {
        std::string value;
        std::string told;
    };
    const Case cases[] = {
        {notFolder, "XDG_CONFIG_HOME=" + notFolder + " is not a folder; it is ignored\n"},
        {"relative/folder",
         "XDG_CONFIG_HOME=relative/folder is not an absolute folder name; it is ignored\n"},
    };
    for (const auto& item : cases) {
        setenv("XDG_CONFIG_HOME", item.value.c_str(), 1);
        Options options;
        // --help ends with status 0 and prints the usage on out. The warning still goes to err.
        const auto parsed = parse(options, {"--help"});
        EXPECT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.err, item.told);
        // The fallback is HOME/.config/reqwatch/config, with HOME set to the test folder above.
        EXPECT_EQ(options.settingsPath, home.file(".config/reqwatch/config"));
        // The usage text names the settings file in force.
        EXPECT_THAT(parsed.out,
                    HasSubstr("Default - '" + home.file(".config/reqwatch/config") + "';"));
    }
    // A valid XDG_CONFIG_HOME gives no warning, and the usage names the file under it.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    Options options;
    const auto parsed = parse(options, {"--help"});
    EXPECT_EQ(parsed.err, "");
    EXPECT_THAT(parsed.out, HasSubstr("Default - '" + home.file("reqwatch/config") + "';"));
    // Restores HOME for later tests in the same process.
    setenv("HOME", oldHome.c_str(), 1);
}

// Zero is inside timeout's range of 0 to 2147483647. Once set, it is written back out even though
// it means no limit.
TEST_F(SettingsTest, ATimeoutOfZeroInTheFileIsNoLimit) {
    writeDefault("timeout = 0\n");
    Options options;
    ASSERT_EQ(parse(options, {}).status, -1);
    EXPECT_EQ(options.timeout, 0);
    EXPECT_THAT(settingsText(options), HasSubstr("timeout = 0\n"));
}

TEST(PasswordFile, LinesOfSingleProxiesAndABareLineForAllOthers) {
    TemporaryFolder folder;
    // A line is "host:port password", and the password is the rest of the line, spaces included.
    // Blank lines are skipped, a bracketed IPv6 host is stored without its brackets, and a line
    // without an address is the password for every other proxy.
    const std::string file = folder.writeFile("pw",
                                              "10.0.0.1:3128 first secret\r\n"
                                              "\n"
                                              "for-all\n"
                                              "[::1]:3129 six\n"
                                              "Proxy.Example:8080 named\n"
                                              "a later bare line\n",
                                              0600);
    const auto read = readPasswordFile(file);
    ASSERT_EQ(read.failure, std::nullopt);
    // Only the first bare line counts; "a later bare line" is ignored.
    EXPECT_EQ(read.password, "for-all");
    EXPECT_THAT(read.proxyPasswords, ElementsAre(ProxyPassword{"10.0.0.1", 3128, "first secret"},
                                                 ProxyPassword{"::1", 3129, "six"},
                                                 ProxyPassword{"Proxy.Example", 8080, "named"}));
    // The file's results are copied into Options the way the program would copy them, so
    // FetchSettings can choose per proxy.
    Options options;
    options.pass = read.password;
    options.proxyPasswords = read.proxyPasswords;
    struct Case {
        ProxyAddress proxy;
        std::string password;
    };
    const Case cases[] = {
        {{"10.0.0.1", 3128}, "first secret"},
        {{"10.0.0.1", 3129}, "for-all"},
        {{"::1", 3129}, "six"},
        {{"proxy.example", 8080}, "named"},
        {{"10.0.0.2", 3128}, "for-all"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(FetchSettings::from(options, item.proxy).pass, item.password)
            << item.proxy.text();
    }
    // Only lines of single proxies: the others get none.
    const auto only = readPasswordFile(folder.writeFile("only", "10.0.0.1:3128 x\n", 0600));
    ASSERT_EQ(only.failure, std::nullopt);
    // A file with no bare line leaves the general password empty.
    EXPECT_EQ(only.password, "");
    EXPECT_EQ(only.proxyPasswords.size(), 1u);
}

// A fleet with different manager passwords in one view: each proxy is asked
// with its own.
TEST(PasswordFile, EachProxyIsAskedWithItsOwnPassword) {
    TemporaryFolder folder;
    testsupport::FakeCacheManager first;
    testsupport::FakeCacheManager second;
    testsupport::FakeCacheManager third;
    // Every fake server replies with an empty page, which is enough for one successful fetch.
    for (auto* server : {&first, &second, &third}) {
        server->setReply({testsupport::cacheManagerReply("")});
    }
    const auto entry = [](const testsupport::FakeCacheManager& server) {
        return "127.0.0.1:" + std::to_string(server.port());
    };
    const std::string file =
        folder.writeFile("pw", entry(first) + " one\n" + entry(second) + " two\nall\n", 0600);
    // --once makes a single pass over the three proxies listed with -h. Each proxy should receive
    // exactly one request.
    const auto result =
        testsupport::runReqwatch({"--once", "-n", "--pass-file", file, "-h",
                                  entry(first) + "," + entry(second) + "," + entry(third)});
    EXPECT_EQ(result.status, 0) << result.err;
    const struct {
        testsupport::FakeCacheManager* server;
        std::string credentials;
    } expected[] = {{&first, "admin:one"}, {&second, "admin:two"}, {&third, "admin:all"}};
    for (const auto& item : expected) {
        ASSERT_EQ(item.server->requests().size(), 1u);
        // The header is Basic authentication with the base64 of "admin:password", followed by a
        // newline.
        EXPECT_THAT(item.server->requests()[0],
                    HasSubstr("Authorization: Basic " + base64Encode(item.credentials) + "\n"));
    }
}

// Through the executable: a pass file that others may read is refused
// before any connection.
TEST(PasswordFile, OnlyAPrivateFileIsTaken) {
    TemporaryFolder folder;
    testsupport::FakeCacheManager server;
    server.setReply({testsupport::cacheManagerReply("")});
    const std::string port = std::to_string(server.port());
    struct Case {
        mode_t mode;
        std::string content;
        bool taken;
    };
    // Any group or other permission bit (0644, 0640, 0604) is refused. A private file holding only
    // a newline is refused as empty. 0400 and a password without a trailing newline are accepted.
    const Case cases[] = {{0644, "pw\n", false}, {0640, "pw\n", false}, {0604, "pw\n", false},
                          {0600, "\n", false},   {0600, "pw\n", true},  {0400, "pw", true}};
    for (const auto& item : cases) {
        // Written as 0600 and then set with chmod, so the mode under test is exact regardless of
        // the umask.
        const std::string file = folder.writeFile("secret", item.content, 0600);
        chmod(file.c_str(), item.mode);
        const auto result = testsupport::runReqwatch({"--once", "--pass-file", file, "-p", port});
        if (item.taken) {
            EXPECT_EQ(result.status, 0) << result.err;
            continue;
        }
        EXPECT_EQ(result.status, 1);
        // Refusal comes before any output, so stdout stays empty.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, item.content == "\n"
                                  ? "The password file " + file + " is empty\n"
                                  : "The password file " + file +
                                        " can be read or written by others; make it private "
                                        "with chmod 600 " +
                                        file + "\n")
            << std::oct << item.mode;
    }
    // A missing password file fails with the system's error text.
    const auto missing =
        testsupport::runReqwatch({"--once", "--pass-file", folder.file("none"), "-p", port});
    EXPECT_EQ(missing.err, "Cannot read the password file " + folder.file("none") +
                               ": No such file or directory\n");
    // Two connections were made, by the two runs that took their file.
    EXPECT_EQ(server.connectionCount(), 2u);
    // Each accepted run sent the same password, pw.
    for (const auto& request : server.requests()) {
        EXPECT_THAT(request, HasSubstr("Authorization: Basic YWRtaW46cHc=\n"));  // admin:pw
    }
}

}  // namespace
}  // namespace reqwatch

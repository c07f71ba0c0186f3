/*
 * Tests how raw reply bytes become lines at three levels. takeLineBytes and viewLineBytes split a
 * buffer and filter characters. LineReader pulls bytes through a read callback into a fixed block
 * and can skip lines by their first kept byte. ManagerConnection sends a request and yields lines
 * from a socket. The same texts are fed in many block sizes so that character and line boundaries
 * fall across block edges, and each level must give the same lines. Connection tests use
 * FakeCacheManager for slow, reset and hanging replies, and a CancelSignal to stop a wait.
 */
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cachemgr/cancel_signal.h"
#include "cachemgr/exceptions.h"
#include "cachemgr/line_bytes.h"
#include "cachemgr/line_reader.h"
#include "cachemgr/manager_connection.h"
#include "support/fake_cache_manager.h"

namespace reqwatch {
namespace {

using ::testing::ElementsAre;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;

// The lines of a text split in blocks of `blockSize` bytes.
std::vector<std::string> linesOf(const std::string& text, std::size_t blockSize) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t start = 0; start < text.size(); start += blockSize) {
        const char* begin = text.data() + start;
        const char* end = text.data() + std::min(text.size(), start + blockSize);
        while (begin < end) {
            // `line` carries a partial line across blocks: takeLineBytes appends the kept bytes
            // and returns nullptr when the block ends before a newline, so the next block
            // continues the same line, and a final line without a newline is never pushed.
            const char* next = takeLineBytes(line, begin, end);
            if (next == nullptr) {
                break;
            }
            lines.push_back(line);
            line.clear();
            begin = next;
        }
    }
    return lines;
}

// A read function that hands out `text`, as far as each call has room,
// as a socket would.
auto readsOf(const std::string& text) {
    // Captures text by reference, so the string must outlive the reader; the mutable offset tracks
    // progress, and a return of 0 marks the end of the data.
    return [&text, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
        // The callback never hands out more than the caller's capacity, so the reader's block size
        // decides where the text is cut.
        const std::size_t count = std::min(capacity, text.size() - offset);
        std::memcpy(buffer, text.data() + offset, count);
        offset += count;
        return count;
    };
}

// The same through LineReader, as the program reads a reply.
std::vector<std::string> readerLinesOf(const std::string& text, std::size_t blockSize) {
    std::vector<std::string> lines;
    // The block size passed in is the reader's buffer size.
    LineReader reader(blockSize);
    auto read = readsOf(text);
    std::string_view line;
    while (reader.next(line, read)) {
        lines.emplace_back(line);
    }
    return lines;
}

TEST(LineBytes, KeepsPrintableAsciiAndValidUtf8AndDropsTheRest) {
    struct Case {
        std::string bytes;
        std::string kept;
    };
    // Printable ASCII and well-formed UTF-8 from U+00A0 up pass through. Tab, CR, DEL, C0 and C1
    // controls, stray continuation bytes, overlong forms, surrogates and code points above
    // U+10FFFF are dropped. A lead byte whose sequence breaks off loses only itself.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r", "HTTP/1.1 200 OK"},
        {"\tremote: 10.0.0.1:80", "remote: 10.0.0.1:80"},
        {"na\xc3\xafve\x7f\x1f\x01", "na\xc3\xafve"},
        {"username jos\xc3\xa9", "username jos\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xe5\xbc\xa0",
         "\xe2\x82\xac \xf0\x9f\x98\x80 \xe5\xbc\xa0"},
        {"a\xc2\x85"
         "b\xc2\x9f"
         "c\xc2\xa0",
         "abc\xc2\xa0"},                           // C1 controls go, U+00A0 stays
        {"\xc0\xaf\xe0\x80\xaf\xc1\xbf", ""},      // overlong forms
        {"\xed\xa0\x80\xed\xbf\xbf", ""},          // surrogates
        {"\xf4\x90\x80\x80\xf5\x80\x80\x80", ""},  // above U+10FFFF
        {"\x80\xbf\xff\xfe", ""},
        {"ab\xe2\x82", "ab"},  // cut off by the line end
        {"\xe2\x82x\xf0\x9f\x98y", "xy"},
        {"\xc3\xc3\xa9", "\xc3\xa9"},
    };
    std::string text;
    std::vector<std::string> expected;
    for (const auto& item : cases) {
        text += item.bytes + "\n";
        expected.push_back(item.kept);
    }
    // The final line has no newline, so it yields nothing and is absent from expected, whatever
    // the block size.
    text += "last line without newline \xc3";
    // Blocks of every small size cut characters at every place.
    for (const std::size_t blockSize : {1, 2, 3, 4, 5, 7, 4096}) {
        EXPECT_EQ(linesOf(text, blockSize), expected) << "blocks of " << blockSize;
        EXPECT_EQ(readerLinesOf(text, blockSize), expected) << "reader blocks of " << blockSize;
    }
}

TEST(LineReader, PassingLinesOverByTheirFirstByteLeavesTheOthersAsTheyWere) {
    // Lines whose first kept character comes after dropped bytes, is cut
    // off by a block, is not ASCII or is wanted only once the rest of the
    // line is known; passed-over lines that outgrow a block; a last line
    // without its newline.
    const std::string text =
        "uri a\n\tremote: 10.0.0.1:5\r\nlocal: x\n\n\t\r\n\x01\x7f"
        "username b\n\xc3\xa9username c\n\xc2\x85uri d\n\xc3uri e\n" +
        std::string(50, 'z') + "\nu\x01ri f\n\xe2\x82\xac\n" + std::string(30, 'x') + "uri\n" +
        "\xf0\x9f\x98\x80 o\n\x80out.offset 1\n uri\nuri without newline";
    // Indexed by byte value; a line is handed out only when its first kept byte is marked, here u,
    // r or o.
    FirstBytes wanted{};
    wanted['u'] = wanted['r'] = wanted['o'] = true;
    std::vector<std::string> expected;
    // With one block as large as the text, the unfiltered lines, filtered here by hand, give the
    // reference result.
    for (const auto& line : readerLinesOf(text, text.size())) {
        if (!line.empty() && wanted[static_cast<unsigned char>(line.front())]) {
            expected.push_back(line);
        }
    }
    // Dropped leading bytes do not count, so the lines after the C1 control, the lone lead byte
    // and the stray 0x80 qualify. A leading space or a non-ASCII first character excludes a line.
    ASSERT_THAT(expected, ElementsAre("uri a", "remote: 10.0.0.1:5", "username b", "uri d", "uri e",
                                      "uri f", "out.offset 1"));
    for (const std::size_t blockSize : {1, 2, 3, 4, 5, 7, 16, 4096}) {
        LineReader reader(blockSize);
        auto read = readsOf(text);
        std::vector<std::string> lines;
        std::string_view line;
        // The filtered call must skip lines, including those longer than the small blocks, without
        // disturbing the lines that follow them.
        while (reader.next(line, read, wanted)) {
            lines.emplace_back(line);
        }
        EXPECT_EQ(lines, expected) << "blocks of " << blockSize;
    }
}

TEST(LineBytes, TheViewWithoutCopyAgreesWithTheCopyingRules) {
    struct Case {
        std::string bytes;
        bool viewed;  // one run of kept bytes, so no copy is needed
    };
    const Case cases[] = {
        {"plain line\n", true},
        {"\tremote: 10.0.0.1:5\n", true},
        {"HTTP/1.1 200 OK\r\n", true},
        {"\t\t  blanks stay  \r\r\n", true},
        {"\n", true},
        {"\t\r\n", true},
        {std::string(40, 'x') + "\x80" + std::string(40, 'y') + "\n", false},
        {"username jos\xc3\xa9 \xe2\x82\xac\n", true},
        {"a C1 control \xc2\x85 inside\n", false},
        {"\tjos\xc3\xa9\xc3\r\n", true},  // an invalid byte at the end is no gap
        {"u\x01ri x\n", false},
        {std::string(20, 'x') + "\x7f" + std::string(20, 'y') + "\n", false},
        {"no newline", false},
        {"\tno newline\r", false},
    };
    for (const auto& item : cases) {
        const char* begin = item.bytes.data();
        const char* end = begin + item.bytes.size();
        std::string_view view;
        // A view is given only when the kept bytes form one contiguous run ending before a
        // newline. Dropped tab and CR bytes at either end do not break the run, a dropped byte in
        // the middle does, and a missing newline gives nullptr.
        const char* viewed = viewLineBytes(view, begin, end);
        EXPECT_EQ(viewed != nullptr, item.viewed) << item.bytes;
        std::string copied;
        const char* taken = takeLineBytes(copied, begin, end);
        // Where a view is possible, it must stop at the same place and hold the same text as the
        // copy.
        if (viewed != nullptr) {
            EXPECT_EQ(viewed, taken);
            EXPECT_EQ(std::string(view), copied);
        }
    }
}

TEST(LineBytes, AnOverLongLineIsCutBetweenCharactersAndTheNextLineIsWhole) {
    // The first line is 4321 bytes over maxLineLength; the third is over by a single byte, only
    // because its last character takes two bytes.
    const std::string text = std::string(maxLineLength + 4321, 'x') + "\nnext\n" +
                             std::string(maxLineLength - 1, 'x') + "\xc3\xa9\nafter\n";
    for (const std::size_t blockSize : {std::size_t{65536}, 3 * maxLineLength}) {
        for (const auto& lines : {linesOf(text, blockSize), readerLinesOf(text, blockSize)}) {
            ASSERT_EQ(lines.size(), 4u);
            // Bytes beyond maxLineLength are discarded up to the newline rather than starting a
            // new line, so the next line comes out whole.
            EXPECT_EQ(lines[0], std::string(maxLineLength, 'x'));
            EXPECT_EQ(lines[1], "next");
            EXPECT_EQ(lines[2], std::string(maxLineLength - 1, 'x'));  // no half character
            EXPECT_EQ(lines[3], "after");
        }
    }
}

std::vector<std::string> receiveAll(int port, std::string* error = nullptr) {
    ManagerConnection connection;
    // Connecting and sending may throw here; only failures while receiving are caught below.
    connection.openConnection("127.0.0.1", port);
    connection.sendRequest("GET x HTTP/1.0\n");
    std::vector<std::string> lines;
    std::string line;
    try {
        while (connection.receiveLine(line)) {
            lines.push_back(line);
        }
    } catch (const sqconnException& failure) {
        // With no place for the text the failure is rethrown; otherwise the lines read before it
        // are returned along with the message.
        if (error == nullptr) {
            throw;
        }
        *error = failure.what();
    }
    return lines;
}

TEST(ManagerConnection, DeliversTheLinesOfASlowReplyAndNotAnUnfinishedLastLine) {
    FakeCacheManager server;
    FakeReply reply;
    reply.bytes = "first\r\n\tsecond\nthird without newline";
    // Three-byte pieces, 1 ms apart, split the CR/LF pair and the tab across reads.
    reply.chunkSize = 3;
    reply.chunkDelay = std::chrono::milliseconds(1);
    server.setReply(reply);
    EXPECT_THAT(receiveAll(server.port()), ElementsAre("first", "second"));
}

TEST(ManagerConnection, SendsTheRequestAndTheClosingLineInFull) {
    FakeCacheManager server;
    server.setReply({});
    ManagerConnection connection;
    connection.openConnection("127.0.0.1", server.port());
    const std::string request(300000, 'r');  // larger than a socket buffer
    // The returned count includes the "\r\n" closing line that sendRequest appends: 300000 + 2.
    EXPECT_EQ(connection.sendRequest(request), 300002);
    std::string line;
    EXPECT_FALSE(connection.receiveLine(line));  // an empty reply has no line
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], request + "\r\n");
}

TEST(ManagerConnection, ConnectionFailuresCarryTheSystemText) {
    int closedPort;
    {
        FakeCacheManager server;
        closedPort = server.port();
    }
    ManagerConnection connection;
    try {
        connection.openConnection("127.0.0.1", closedPort);
        FAIL() << "connected to a closed port";
    } catch (const sqconnException& error) {
        // The message is only the system's text for the failed connect; fetchActiveRequests adds
        // the host and port, as its tests show.
        EXPECT_STREQ(error.what(), "Connection refused");
    }
    // The port keeps its low 16 bits only.
    FakeCacheManager server;
    server.setReply({"line\n"});
    // Adding 65536 leaves the low 16 bits unchanged, so this reaches the same listening port; the
    // connection object whose open failed above is reused.
    connection.openConnection("127.0.0.1", server.port() + 65536);
    connection.sendRequest("x");
    std::string line;
    EXPECT_TRUE(connection.receiveLine(line));
    EXPECT_EQ(line, "line");
}

TEST(ManagerConnection, AResetMidPageIsATransportError) {
    FakeCacheManager server;
    FakeReply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nConnection: 0x1\nremote: 10.0.0.1:5\n";
    reply.reset = true;
    server.setReply(reply);
    std::string error;
    const auto lines = receiveAll(server.port(), &error);
    EXPECT_EQ(error, "Connection reset by peer");
    // The reset may arrive before all three lines have been read, so only an upper bound is
    // checked.
    EXPECT_LE(lines.size(), 3u);
}

TEST(ManagerConnection, ACancelledWaitEndsAtOnce) {
    FakeCacheManager server;
    FakeReply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\n";
    // The status line is sent, then the connection is held open without closing.
    reply.hang = true;
    server.setReply(reply);
    CancelSignal cancel;
    ManagerConnection connection(&cancel);
    connection.openConnection("127.0.0.1", server.port());
    connection.sendRequest("GET x HTTP/1.0\n");
    std::string line;
    // The first line arrives, so the next receiveLine call blocks in a wait that only the signal
    // can end this soon.
    ASSERT_TRUE(connection.receiveLine(line));
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.request();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(connection.receiveLine(line), FetchCancelled);
    // The bound only shows that the wait did not run on to a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    canceller.join();
}

}  // namespace
}  // namespace reqwatch

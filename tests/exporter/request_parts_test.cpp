// The pieces of a scrape request that the exporter reads itself: the listen
// address, the format and encoding a scraper asks for, and its timeout.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "exporter/content_negotiation.h"
#include "exporter/gzip_body.h"
#include "exporter/listen_address.h"

namespace reqwatch {
namespace {

TEST(ListenAddress, ReadsEveryFormAndRefusesBadOnes) {
    struct Good {
        std::string text;
        std::string host;
        std::int32_t port;
    };
    const Good good[] = {
        {":9100", "", 9100},
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"[::1]:1", "::1", 1},
        {"localhost", "localhost", defaultExporterPort},
        {"[::]", "::", defaultExporterPort},
    };
    for (const auto& item : good) {
        const ListenAddress address = parseListenAddress(item.text);
        EXPECT_EQ(address.host, item.host) << item.text;
        EXPECT_EQ(address.port, item.port) << item.text;
    }
    EXPECT_EQ(parseListenAddress("[::1]:9").text(), "[::1]:9");
    struct Bad {
        std::string text;
        std::string message;
    };
    const Bad bad[] = {
        {"", "--listen: '': give [ADDRESS]:PORT"},
        {":", "--listen: ':': no port after the colon"},
        {":0", "--listen: ':0': the port should be from 1 to 65535"},
        {":65536", "--listen: ':65536': the port should be from 1 to 65535"},
        {":http", "--listen: ':http': Unacceptable input"},
        {"::1:80",
         "--listen: '::1:80': write an IPv6 address in brackets, as "
         "[::1]:PORT"},
        {"[::1", "--listen: '[::1': no ] after the IPv6 address"},
        {"[::1]x", "--listen: '[::1]x': only :PORT may follow ]"},
        {"a b:80", "--listen: 'a b:80': not an address"},
    };
    for (const auto& item : bad) {
        try {
            parseListenAddress(item.text);
            ADD_FAILURE() << item.text << " was taken";
        } catch (const std::string& message) {
            EXPECT_EQ(message, item.message);
        }
    }
}

TEST(ContentNegotiation, OpenMetricsOnlyWhenAskedForAndGzipWhenAllowed) {
    struct Case {
        std::string accept;
        ExpositionFormat format;
    };
    const auto om = ExpositionFormat::OpenMetrics;
    const auto text = ExpositionFormat::PrometheusText;
    const Case cases[] = {
        // Prometheus 2.42's own header.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         om},
        {"application/openmetrics-text; version=1.0.0; charset=utf-8", om},
        {"Application/OpenMetrics-Text", om},
        {"text/plain;version=0.0.4;q=1,application/openmetrics-text;q=0.5", text},
        {"application/openmetrics-text;version=2.0.0", text},
        {"application/openmetrics-text;q=0", text},
        {"application/openmetrics-text;q=bogus", text},
        {"", text},
        {"*/*", text},
        {"application/json", text},
        {",,;;=,", text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(negotiateFormat(c.accept), c.format) << c.accept;
    }
    EXPECT_TRUE(acceptsGzip("gzip"));
    EXPECT_TRUE(acceptsGzip("deflate, GZIP;q=0.5"));
    EXPECT_TRUE(acceptsGzip("*"));
    EXPECT_FALSE(acceptsGzip("gzip;q=0"));
    EXPECT_FALSE(acceptsGzip("identity"));
    EXPECT_FALSE(acceptsGzip(""));
}

TEST(ContentNegotiation, TheScrapeBudgetIsTheShorterLimitLessHalfASecond) {
    struct Case {
        std::optional<std::string_view> header;
        std::int32_t timeout;
        std::int64_t budget;
    };
    const Case cases[] = {
        {"10", 0, 9500},          {"2.5", 0, 2000},        {"10", 3, 3000}, {"1", 5, 500},
        {std::nullopt, 0, 10000}, {std::nullopt, 4, 4000}, {"0.3", 0, 100}, {"-5", 0, 10000},
        {"nan", 0, 10000},        {"12abc", 7, 7000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrapeBudgetMilliseconds(c.header, c.timeout), c.budget)
            << c.header.value_or("(none)") << " " << c.timeout;
    }
}

TEST(GzipBody, ZlibInflatesItBackToTheText) {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "reqwatch_client_requests{client=\"10.0." + std::to_string(i) + "\"} 1\n";
    }
    for (const std::string& original : {std::string(), text}) {
        const std::string packed = gzipCompress(original);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        z_stream stream{};
        ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
        std::string back(original.size() + 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        stream.avail_in = static_cast<uInt>(packed.size());
        stream.next_out = reinterpret_cast<Bytef*>(back.data());
        stream.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        back.resize(stream.total_out);
        inflateEnd(&stream);
        EXPECT_EQ(back, original);
    }
    EXPECT_LT(gzipCompress(text).size(), text.size() / 5);
}

}  // namespace
}  // namespace reqwatch

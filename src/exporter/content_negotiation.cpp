/*
 * Reads a scrape's request headers: forEachElement splits a comma-separated header into elements,
 * each with its lowered value and its q and version parameters, and hands each to a callback;
 * negotiateFormat and acceptsGzip keep the best q among the values they know, and
 * scrapeBudgetMilliseconds turns the timeout header into milliseconds bounded by the configured
 * timeout.
 */
#include "exporter/content_negotiation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/text_helpers.h"

namespace reqwatch {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = lowerCaseCharacter(c);
    }
    return result;
}

// One element of a comma-separated header: its value and parameters.
struct Element {
    std::string value;  // lower-cased
    double q = 1.0;
    std::string version;  // the media type's version parameter, if any
};

// A q value as RFC 9110 writes it: 0 to 1 with up to three decimals; a bad
// one counts as 0, so that a garbled preference never wins.
double qualityOf(std::string_view text) {
    double value = 0;
    // from_chars must consume the whole text: "0.5x" stops early and so counts as 0, as do "nan",
    // "inf", "-0.1" and "1.5".
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        !std::isfinite(value) || value < 0 || value > 1) {
        return 0;
    }
    return value;
}

template <typename Visit>
void forEachElement(std::string_view header, Visit visit) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        const std::string_view part = header.substr(0, comma);
        // With no comma left the header becomes empty, ending the loop after this part; an empty
        // part, as between ",,", yields no element.
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::string_view rest = part;
        const auto semicolon = rest.find(';');
        Element element;
        element.value = lowered(trimmed(rest.substr(0, semicolon)));
        rest =
            semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!rest.empty()) {
            const auto next = rest.find(';');
            const std::string_view parameter = trimmed(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
            const auto equals = parameter.find('=');
            if (equals == std::string_view::npos) {
                continue;
            }
            const std::string name = lowered(trimmed(parameter.substr(0, equals)));
            std::string_view value = trimmed(parameter.substr(equals + 1));
            // Surrounding quotes are stripped, so version="1.0.0" matches as 1.0.0; a lone '"' of
            // size 1 stays as it is.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (name == "q") {
                element.q = qualityOf(value);
            } else if (name == "version") {
                element.version = value;
            }
        }
        if (!element.value.empty()) {
            visit(element);
        }
    }
}

}  // namespace

ExpositionFormat negotiateFormat(std::string_view accept) {
    double openMetrics = 0;
    double text = 0;
    forEachElement(accept, [&](const Element& element) {
        if (element.value == "application/openmetrics-text") {
            if (element.version.empty() || element.version == "1.0.0" ||
                element.version == "0.0.1") {
                openMetrics = std::max(openMetrics, element.q);
            }
        } else if (element.value == "text/plain" || element.value == "text/*" ||
                   element.value == "*/*") {
            text = std::max(text, element.q);
        }
    });
    // A tie goes to OpenMetrics, but an openMetrics q of 0 never wins, whether refused outright or
    // garbled.
    return openMetrics > 0 && openMetrics >= text ? ExpositionFormat::OpenMetrics
                                                  : ExpositionFormat::PrometheusText;
}

bool acceptsGzip(std::string_view acceptEncoding) {
    bool gzip = false;
    forEachElement(acceptEncoding, [&](const Element& element) {
        // Any listed gzip or "*" with a positive q turns it on; "gzip;q=0" does not turn it off
        // when "*" also appears with a positive q.
        if ((element.value == "gzip" || element.value == "x-gzip" || element.value == "*") &&
            element.q > 0) {
            gzip = true;
        }
    });
    return gzip;
}

std::int64_t scrapeBudgetMilliseconds(std::optional<std::string_view> scrapeTimeoutHeader,
                                      std::int32_t timeoutSeconds,
                                      std::int64_t fallbackMilliseconds) {
    std::optional<std::int64_t> budget;
    if (scrapeTimeoutHeader) {
        const std::string_view text = trimmed(*scrapeTimeoutHeader);
        double seconds = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (result.ec == std::errc() && result.ptr == text.data() + text.size() &&
            std::isfinite(seconds) && seconds > 0) {
            // Half a second for the scraper to receive and read the answer.
            budget = static_cast<std::int64_t>(std::min(seconds, 1e9) * 1000) - 500;
        }
    }
    if (timeoutSeconds > 0) {
        const std::int64_t limit = std::int64_t{timeoutSeconds} * 1000;
        // The --timeout bounds the header: a header of 30 with timeoutSeconds 10 gives min(29500,
        // 10000) = 10000.
        budget = budget ? std::min(*budget, limit) : limit;
    }
    return std::max<std::int64_t>(budget.value_or(fallbackMilliseconds), 100);
}

}  // namespace reqwatch

/*
 * Checks text against the OpenMetrics exposition rules line by line, collecting each broken rule
 * as a numbered error rather than stopping. Along the way it records each family's declared type,
 * each sample's value under a key of its name plus its label text, and each sample's parsed
 * labels. Metadata lines fill the declared and helped sets. Sample lines are matched to their
 * family through the type's suffixes, checked for the type's value rules, and tracked so that each
 * family's samples stay together after its metadata. Histogram buckets are checked to grow and to
 * end at +Inf, and the text must end with # EOF.
 */
#include "support/openmetrics_check.h"

#include <cctype>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// A name must be non-empty, must not start with a digit, and may hold only letters, digits, '_'
// and ':'.
bool isMetricName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') {
            return false;
        }
    }
    return true;
}

// Label names follow the metric name rule but may not contain ':'.
bool isLabelName(const std::string& name) {
    return isMetricName(name) && name.find(':') == std::string::npos;
}

// NaN, +Inf and -Inf are accepted only in exactly these spellings; anything else must be read by
// std::stod in full.
bool isNumber(const std::string& text) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        return true;
    }
    std::size_t used = 0;
    try {
        std::stod(text, &used);
    } catch (...) {
        return false;
    }
    // std::stod skips leading whitespace, so " 1" would be read whole without the first-character
    // check.
    return used == text.size() && !text.empty() &&
           !std::isspace(static_cast<unsigned char>(text[0]));
}

}  // namespace

Exposition readExposition(const std::string& text) {
    Exposition result;
    // Each error reads "line N: why: the line".
    const auto fail = [&](std::size_t number, const std::string& why, const std::string& line) {
        result.errors.push_back("line " + std::to_string(number) + ": " + why + ": " + line);
    };
    // Empty text fails this check as well.
    if (text.empty() || text.back() != '\n') {
        result.errors.push_back("the text does not end with a line feed");
    }
    std::set<std::string> declared;  // families with a TYPE line
    std::set<std::string> helped;
    std::set<std::string> finished;  // families whose samples came and went
    std::string family;              // of the samples being read
    // Of each histogram series: the last bucket's le and count.
    std::map<std::string, std::pair<std::string, double>> buckets;
    bool ended = false;
    std::size_t number = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Every line after # EOF is an error of its own.
        if (ended) {
            fail(number, "after # EOF", line);
            continue;
        }
        if (line == "# EOF") {
            ended = true;
            continue;
        }
        if (line.rfind("#", 0) == 0) {
            std::istringstream words(line);
            std::string hash, kind, name;
            words >> hash >> kind >> name;
            std::string rest;
            std::getline(words, rest);
            // The prefix check requires single spaces, e.g. "#  TYPE x gauge" splits into the
            // right words but does not start with "# TYPE x".
            if (hash != "#" || (kind != "TYPE" && kind != "HELP" && kind != "UNIT") ||
                !isMetricName(name) || line.find("# " + kind + " " + name) != 0) {
                fail(number, "not a TYPE, HELP or UNIT line", line);
                continue;
            }
            // Metadata must come before its family's first sample, whether that family is still
            // being read or has already finished.
            if (finished.count(name) != 0 || (name == family && !family.empty())) {
                fail(number, "metadata after the family's samples", line);
            }
            if (kind == "TYPE") {
                // rest starts with the separating space, so " gauge" gives "gauge"; a size below 2
                // means no type followed.
                const std::string type = rest.empty() ? "" : rest.substr(1);
                static const std::set<std::string> types = {
                    "counter",  "gauge", "histogram", "gaugehistogram",
                    "stateset", "info",  "summary",   "unknown"};
                if (types.count(type) == 0 || rest.size() < 2) {
                    fail(number, "unknown type", line);
                }
                // A second TYPE line is reported, yet the later type still replaces the earlier
                // one.
                if (!declared.insert(name).second) {
                    fail(number, "a second TYPE line", line);
                }
                result.types[name] = type;
            } else if (kind == "HELP" && !helped.insert(name).second) {
                fail(number, "a second HELP line", line);
            }
            continue;
        }
        // name{label="value",...} value [timestamp]
        std::size_t at = 0;
        // The metric name runs up to the first '{' or space.
        while (at < line.size() && line[at] != '{' && line[at] != ' ') {
            ++at;
        }
        const std::string name = line.substr(0, at);
        if (!isMetricName(name)) {
            fail(number, "bad metric name", line);
            continue;
        }
        std::map<std::string, std::string> labels;
        std::string key = name;
        if (at < line.size() && line[at] == '{') {
            const std::size_t open = at++;
            bool good = true;
            while (good && at < line.size() && line[at] != '}') {
                std::size_t equals = line.find('=', at);
                if (equals == std::string::npos || equals + 1 >= line.size() ||
                    line[equals + 1] != '"') {
                    good = false;
                    break;
                }
                const std::string label = line.substr(at, equals - at);
                std::string value;
                at = equals + 2;
                bool closed = false;
                while (at < line.size()) {
                    const char c = line[at++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        if (at >= line.size()) {
                            break;
                        }
                        const char next = line[at++];
                        if (next == 'n') {
                            value += '\n';
                        } else if (next == '\\' || next == '"') {
                            value += next;
                        } else {
                            good = false;
                            break;
                        }
                    } else {
                        value += c;
                    }
                }
                // A repeated label name in one sample also spoils the labels.
                if (!closed || !isLabelName(label) || !labels.emplace(label, value).second) {
                    good = false;
                    break;
                }
                // A comma after a value is skipped before the next label.
                if (at < line.size() && line[at] == ',') {
                    ++at;
                }
            }
            if (!good || at >= line.size() || line[at] != '}') {
                fail(number, "bad labels", line);
                continue;
            }
            // The key keeps the label text verbatim, e.g. x_bucket{le="1"}, so the same labels in
            // another order form a different key.
            key = name + line.substr(open, at - open + 1);
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') {
            fail(number, "no value", line);
            continue;
        }
        std::istringstream tail(line.substr(at + 1));
        std::string value, timestamp, more;
        tail >> value >> timestamp >> more;
        if (!isNumber(value) || (!timestamp.empty() && !isNumber(timestamp)) || !more.empty() ||
            line.find("  ") != std::string::npos) {
            fail(number, "bad value", line);
            continue;
        }
        // The family a sample belongs to: its own name, or the name without
        // the suffix its family's type gives its samples.
        std::string owner = name;
        // A counter declared as x with a sample named x clears owner and finds no suffix, so it is
        // reported as lacking a TYPE line; requests_total under "# TYPE requests counter" gets
        // owner requests.
        if (declared.count(name) == 0 || result.types[name] == "counter" ||
            result.types[name] == "info" || result.types[name] == "gaugehistogram" ||
            result.types[name] == "histogram") {
            owner.clear();
            static const std::map<std::string, std::set<std::string>> suffixes = {
                {"counter", {"_total", "_created"}},
                {"info", {"_info"}},
                {"gaugehistogram", {"_bucket", "_gcount", "_gsum"}},
                {"histogram", {"_bucket", "_count", "_sum", "_created"}},
            };
            for (const auto& [type, endings] : suffixes) {
                for (const auto& ending : endings) {
                    if (name.size() > ending.size() &&
                        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
                        const std::string base = name.substr(0, name.size() - ending.size());
                        if (declared.count(base) != 0 && result.types[base] == type) {
                            owner = base;
                        }
                    }
                }
            }
        }
        if (owner.empty()) {
            fail(number, "a sample without its TYPE line", line);
            owner = name;
        } else {
            const std::string& type = result.types[owner];
            // +Inf counts as 1e308 and -Inf and NaN as -1 in the comparisons below, so a NaN
            // counter is reported as negative.
            const double number_value =
                value == "+Inf" ? 1e308
                                : (value == "-Inf" || value == "NaN" ? -1 : std::stod(value));
            // The info value must be the literal text 1; "1.0" fails.
            if (type == "info" && value != "1") {
                fail(number, "an info sample that is not 1", line);
            }
            if (type == "counter" && number_value < 0) {
                fail(number, "a negative counter", line);
            }
            const bool bucket = name.size() > 7 && name.compare(name.size() - 7, 7, "_bucket") == 0;
            if ((type == "gaugehistogram" || type == "histogram") && bucket &&
                labels.count("le") == 0) {
                fail(number, "a bucket without le", line);
            }
            if ((type == "gaugehistogram" || type == "histogram") && bucket) {
                // Buckets of one series grow with le, up to +Inf.
                auto series = labels;
                const std::string le = series["le"];
                series.erase("le");
                std::string id = owner;
                for (const auto& [label, text] : series) {
                    id += "," + label + "=" + text;
                }
                auto& last = buckets[id];
                if (number_value < last.second) {
                    fail(number, "a bucket below the one before", line);
                }
                last = {le, number_value};
            }
        }
        // Leaving a family finishes it, so a sequence of families a, b, a reports the second a.
        if (owner != family) {
            if (!family.empty()) {
                finished.insert(family);
            }
            if (finished.count(owner) != 0) {
                fail(number, "the family's samples are not together", line);
            }
            family = owner;
        }
        // The same key seen twice is reported, and the first value is kept.
        if (!result.samples.emplace(key, value).second) {
            fail(number, "the same series twice", line);
        }
        result.labels[key] = labels;
    }
    for (const auto& [series, last] : buckets) {
        // The last bucket of each series must have le written exactly as +Inf.
        if (last.first != "+Inf") {
            result.errors.push_back("no +Inf bucket last in " + series);
        }
    }
    if (!ended) {
        result.errors.push_back("no # EOF line");
    }
    return result;
}

}  // namespace testsupport

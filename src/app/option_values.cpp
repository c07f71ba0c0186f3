#include "app/option_values.h"

#include "common/text_helpers.h"
#include "common/utf8.h"

namespace reqwatch {

namespace {

// A sign and digits after optional white space: a number, perhaps one too
// large for 64 bits.
bool writtenAsNumber(const std::string& text) {
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        return false;
    }
    if (text[at] == '+' || text[at] == '-') {
        ++at;
    }
    return at < text.size() && text.find_first_not_of("0123456789", at) == std::string::npos;
}

}  // namespace

std::int64_t parseValue(const std::string& text, const ValueRange& range) {
    const std::string shown = utf8::keptText(text);
    std::int64_t value = 0;
    try {
        value = parseInteger(text);
    } catch (const std::string&) {
        // Digits past 64 bits are a number too, only far out of range.
        if (writtenAsNumber(text)) {
            throw shown + " is out of range; give " + range.range;
        }
        throw "'" + shown + "' is not a number; give " + range.range;
    }
    if (value < range.least || value > range.most) {
        throw std::to_string(value) + " is out of range; give " + range.range;
    }
    return value;
}

std::int64_t parseOptionValue(const std::string& text, const ValueRange& range) {
    try {
        return parseValue(text, range);
    } catch (const std::string& reason) {
        throw std::string(range.option) + ": " + reason;
    }
}

}  // namespace reqwatch

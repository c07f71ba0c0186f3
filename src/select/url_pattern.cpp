#include "select/url_pattern.h"

#include <re2/re2.h>

#include <algorithm>

namespace reqwatch {

namespace {

RE2::Options patternOptions() {
    RE2::Options options;
    options.set_posix_syntax(true);  // egrep's syntax, no Perl extensions
    options.set_log_errors(false);   // the message goes to the user instead
    return options;
}

}  // namespace

UrlPattern::UrlPattern(const std::string& expression)
    : text_(expression), engine_(std::make_unique<re2::RE2>(expression, patternOptions())) {
    if (!engine_->ok()) {
        throw std::string(engine_->error());
    }
}

UrlPattern::~UrlPattern() = default;

bool UrlPattern::matches(std::string_view url) const {
    return re2::RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), *engine_);
}

std::shared_ptr<const UrlPattern> compileUrlPattern(const std::string& expression) {
    if (expression.empty()) {
        return nullptr;
    }
    // The page's URLs never hold one, and the expression goes back into the
    // settings file, one line per key, and into messages on the terminal.
    if (std::any_of(expression.begin(), expression.end(),
                    [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; })) {
        throw std::string(
            "Invalid URL expression: it holds a control character; write it as an escape "
            "(\\t, \\n, \\x1b)");
    }
    try {
        return std::make_shared<const UrlPattern>(expression);
    } catch (const std::string& message) {
        throw std::string("Invalid URL expression '" + expression + "': " + message);
    }
}

}  // namespace reqwatch

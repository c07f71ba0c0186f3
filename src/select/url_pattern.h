// The expression that URLs must match to be shown (--url): a POSIX extended
// regular expression, searched for anywhere in the URL by RE2, whose time
// grows linearly with the URL whatever the expression, so that a hostile
// or careless one cannot stall the screen.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace reqwatch {

class UrlPattern {
  public:
    // Throws the engine's own message for an expression it refuses.
    explicit UrlPattern(const std::string& expression);
    ~UrlPattern();
    UrlPattern(const UrlPattern&) = delete;
    UrlPattern& operator=(const UrlPattern&) = delete;

    // Whether the expression matches somewhere in the URL. Safe to call from
    // several threads at once.
    bool matches(std::string_view url) const;

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::unique_ptr<re2::RE2> engine_;
};

// The compiled expression, or nothing for the empty text (no URL filter).
// Throws "Invalid URL expression '...': " and the engine's message.
std::shared_ptr<const UrlPattern> compileUrlPattern(const std::string& expression);

}  // namespace reqwatch

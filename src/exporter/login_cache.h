// The logins that passed the bcrypt check, so that a scraper that sends the
// same user and password every few seconds costs one bcrypt check, not one
// per scrape. An entry is an HMAC-SHA256 of the user and password under a
// key drawn at start, never the password itself; only successful logins go
// in, so that a wrong password always costs the whole check.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace reqwatch {

class LoginCache {
  public:
    // At most this many logins are kept; one more empties the cache.
    static constexpr std::size_t capacity = 64;

    LoginCache();
    ~LoginCache();
    LoginCache(const LoginCache&) = delete;
    LoginCache& operator=(const LoginCache&) = delete;

    // The key of a login: the HMAC, never the password.
    std::string keyOf(std::string_view user, std::string_view password) const;
    bool contains(const std::string& key) const;
    void add(std::string key);

  private:
    std::array<unsigned char, 32> key_{};
    mutable std::mutex lock_;
    std::unordered_set<std::string> entries_;  // under lock_
};

}  // namespace reqwatch

/*
 * Remembers logins that already passed, keyed by an HMAC-SHA256 over the length-prefixed user and
 * password under a 32-byte key drawn at construction. A caller computes keyOf, tests contains and
 * calls add only after a successful check. A mutex guards the set, and the key is wiped on
 * destruction.
 */
#include "exporter/login_cache.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include <stdexcept>

namespace reqwatch {

LoginCache::LoginCache() {
    if (gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()) != 0) {
        throw std::runtime_error("cannot draw a random key for the login cache");
    }
}

LoginCache::~LoginCache() {
    explicit_bzero(key_.data(), key_.size());
}

std::string LoginCache::keyOf(std::string_view user, std::string_view password) const {
    // The user's length first, so that no two logins make the same text.
    std::string message = std::to_string(user.size()) + ":";
    message.append(user);
    message.append(password);
    unsigned char digest[32];
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), message.data(), message.size(),
                     digest);
    explicit_bzero(message.data(), message.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool LoginCache::contains(const std::string& key) const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.count(key) != 0;
}

void LoginCache::add(std::string key) {
    std::lock_guard<std::mutex> guard(lock_);
    // A full cache is emptied rather than trimmed: the 65th distinct login leaves just that one
    // entry.
    if (entries_.size() >= capacity) {
        entries_.clear();
    }
    entries_.insert(std::move(key));
}

}  // namespace reqwatch

#include "exporter/password_check.h"

#include <crypt.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace reqwatch {

namespace {

constexpr std::string_view bcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "$2b$10$" + 22 characters of salt + 31 of digest.
constexpr std::size_t bcryptLength = 60;
constexpr std::size_t saltLength = 22;

int costOf(std::string_view hash) {
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

}  // namespace

std::optional<std::string> bcryptHashProblem(std::string_view hash) {
    if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
        return std::string("not a bcrypt hash (they begin with $2y$, $2b$ or $2a$)");
    }
    if (hash.size() != bcryptLength) {
        return "a bcrypt hash has 60 characters, this one " + std::to_string(hash.size());
    }
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
        return std::string("no cost (two digits) after the bcrypt prefix");
    }
    const int cost = costOf(hash);
    if (cost < 4 || cost > 31) {
        return "the bcrypt cost " + std::to_string(cost) + " is outside 04 to 31";
    }
    const std::string_view rest = hash.substr(7);
    if (rest.find_first_not_of(bcryptAlphabet) != std::string_view::npos) {
        return std::string("a character outside bcrypt's alphabet ./A-Za-z0-9");
    }
    // The last character of the salt holds 2 bits, the digest's last 4:
    // bcrypt writes only these there, and a hash with others never matches.
    const auto position = [](char c) { return bcryptAlphabet.find(c); };
    if (position(rest[saltLength - 1]) % 16 != 0 || position(rest.back()) % 4 != 0) {
        return std::string("not a hash that bcrypt wrote (its salt or digest ends wrongly)");
    }
    const std::string setting(hash);
    if (crypt_checksalt(setting.c_str()) != CRYPT_SALT_OK) {
        return std::string("the system's crypt does not take this bcrypt hash");
    }
    return std::nullopt;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
    // Every byte of `b` is looked at, whatever `a` holds.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const unsigned char left =
            i < a.size() ? static_cast<unsigned char>(a[i]) : static_cast<unsigned char>(~b[i]);
        difference |= static_cast<unsigned char>(left ^ static_cast<unsigned char>(b[i]));
    }
    return difference == 0;
}

PasswordCheck::PasswordCheck(std::vector<BasicAuthUser> users) : users_(std::move(users)) {
    int cost = 4;
    for (const auto& user : users_) {
        cost = std::max(cost, costOf(user.hash));
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) == nullptr) {
        throw std::runtime_error("cannot make a bcrypt salt");
    }
    auto data = std::make_unique<crypt_data>();
    const char* made = crypt_r("", setting, data.get());
    if (made == nullptr || made[0] == '*') {
        throw std::runtime_error("the system's crypt cannot make a bcrypt hash");
    }
    standIn_ = made;
}

PasswordCheck::~PasswordCheck() = default;

bool PasswordCheck::matches(std::string_view user, std::string_view password) const {
    // The user is looked for through the whole list, and an unknown one is
    // checked against the stand-in: the time tells nothing of the name.
    const std::string* stored = &standIn_;
    bool known = false;
    for (const auto& candidate : users_) {
        if (equalInConstantTime(user, candidate.name) && !known) {
            stored = &candidate.hash;
            known = true;
        }
    }
    // crypt_data is 32 KiB: on the heap, not on a thread's stack.
    auto data = std::make_unique<crypt_data>();
    std::string secret(password);
    const char* computed = crypt_r(secret.c_str(), stored->c_str(), data.get());
    const bool same = computed != nullptr && equalInConstantTime(computed, *stored);
    explicit_bzero(secret.data(), secret.size());
    explicit_bzero(data.get(), sizeof(crypt_data));
    return same && known;
}

}  // namespace reqwatch

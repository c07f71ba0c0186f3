// The basic-auth password check of the exporter: bcrypt hashes, as
// `htpasswd -B` and Python's bcrypt make them, verified by the system's
// crypt_r (libxcrypt). bcrypt is slow on purpose (tens of milliseconds at
// cost 10): the caller runs checks off the HTTP thread and bounds how many
// run at once (see HttpServer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/web_config.h"

namespace reqwatch {

// Whether `hash` is a whole bcrypt hash that crypt_r can match a password
// against: "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$", a salt of 22
// and a digest of 31 characters of bcrypt's alphabet, each ending in one of
// the characters that bcrypt writes there. The reason when it is not.
std::optional<std::string> bcryptHashProblem(std::string_view hash);

class PasswordCheck {
  public:
    // The users and their hashes, which must pass bcryptHashProblem. Makes
    // a hash of the highest cost among them for unknown users, so that a
    // wrong user name costs the time a wrong password does.
    explicit PasswordCheck(std::vector<BasicAuthUser> users);
    ~PasswordCheck();
    PasswordCheck(const PasswordCheck&) = delete;
    PasswordCheck& operator=(const PasswordCheck&) = delete;

    // Whether the password is the user's: the password is hashed with the
    // user's salt and cost (or the stand-in's, for a user not in the list),
    // and the result compared with the stored hash in time that does not
    // depend on where they differ. Safe to call from several threads.
    bool matches(std::string_view user, std::string_view password) const;

  private:
    std::vector<BasicAuthUser> users_;
    std::string standIn_;  // the hash unknown users are checked against
};

// Whether two texts are equal, in a time that depends on their lengths but
// not on their contents.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace reqwatch

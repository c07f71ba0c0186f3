/*
 * Reads the web configuration in the exporter toolkit's YAML format into a WebConfig. The top
 * level accepts only tls_server_config, handled by readTls, and basic_auth_users, handled by
 * readUsers. Every fault, including errors of the YAML library, is thrown as a WebConfigError
 * carrying a 1-based line, or 0 when none is known. Mapping keys must be texts and may appear only
 * once. A key of the toolkit's format that is left out gets its own "not supported" message,
 * distinct from an unknown key. tlsPriorities and clientAuthName turn the parsed values into text
 * for the TLS setup and for messages.
 */
#include "exporter/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.h"
#include "exporter/password_check.h"
#include "exporter/request_text.h"

namespace reqwatch {

namespace {

// Keys of the exporter toolkit's format that reqwatch does not support.
constexpr std::array unsupportedTopKeys = {"http_server_config", "rate_limit"};
// Listed apart from unknown keys so that a file written for the toolkit is told what reqwatch
// lacks, rather than that the key does not exist.
constexpr std::array unsupportedTlsKeys = {"cert",
                                           "key",
                                           "client_ca",
                                           "cipher_suites",
                                           "curve_preferences",
                                           "max_version",
                                           "prefer_server_cipher_suites",
                                           "client_allowed_sans"};

// One table serves both directions: named reads a name into the enumerator, and clientAuthName
// writes it back. Its order is also the order of the accepted names in messages.
constexpr std::array<std::pair<const char*, ClientAuth>, 5> clientAuthNames = {{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<const char*, TlsVersion>, 4> versionNames = {{
    {"TLS10", TlsVersion::Tls10},
    {"TLS11", TlsVersion::Tls11},
    {"TLS12", TlsVersion::Tls12},
    {"TLS13", TlsVersion::Tls13},
}};

// The library's marks count lines from 0, so 1 is added. A node without a mark gives 0.
std::size_t lineOf(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? 0 : static_cast<std::size_t>(mark.line) + 1;
}

template <std::size_t N>
bool among(const std::string& key, const std::array<const char*, N>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&key](const char* name) { return key == name; });
}

// A text to show in a message: the key as written, or "?" for one that is
// not printable.
std::string shown(const std::string& text) {
    // A key holding control bytes or broken UTF-8 is shown as "?", so nothing read from the file
    // can put such bytes into a message.
    return cleanRequestText(text) ? text : std::string("?");
}

// A message of the YAML library, which may quote the character it stumbled
// on, with every byte that is not clean text written as \xNN.
std::string printable(const std::string& text) {
    std::string result;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        std::size_t length = 1;
        if (*at >= 0x80) {
            const auto sequence = utf8::scanSequence(at, end);
            // A length of 0 escapes only the first byte. The bytes after it are examined again one
            // at a time.
            length = sequence.scan == utf8::Scan::Kept ? sequence.length : 0;
        } else if (!utf8::printableAscii(*at)) {
            length = 0;
        }
        if (length == 0) {
            constexpr char digits[] = "0123456789abcdef";
            result += "\\x";
            // High nibble, then low: a byte 0x1b becomes "\x1b".
            result += digits[*at >> 4];
            result += digits[*at & 15];
            ++at;
        } else {
            result.append(reinterpret_cast<const char*>(at), length);
            at += length;
        }
    }
    return result;
}

// A mapping's entries as (key node, value node), each key a text and
// written once; `where` names the mapping in messages.
std::vector<std::pair<YAML::Node, YAML::Node>> entriesOf(const YAML::Node& map,
                                                         const std::string& where) {
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    std::vector<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const YAML::Node key = it->first;
        if (!key.IsScalar()) {
            // A list or mapping used as a key is refused before its text is read.
            throw WebConfigError(lineOf(key), where + ": a key that is not a text");
        }
        // The seen keys are held in a vector and searched linearly, so each key is compared with
        // every earlier one. The fault is told at the second occurrence's line.
        if (std::find(seen.begin(), seen.end(), key.Scalar()) != seen.end()) {
            throw WebConfigError(lineOf(key),
                                 where + ": '" + shown(key.Scalar()) + "' is given twice");
        }
        seen.push_back(key.Scalar());
        entries.emplace_back(key, it->second);
    }
    return entries;
}

// A value that must be one text; an empty value counts as none.
std::string textOf(const YAML::Node& key, const YAML::Node& value, const std::string& where) {
    // A key with nothing after it gives an empty text, which the callers treat as not given.
    if (!value || value.IsNull()) {
        return {};
    }
    if (!value.IsScalar()) {
        throw WebConfigError(lineOf(key), where + ": give one value, not a list or mapping");
    }
    return value.Scalar();
}

template <typename Enumeration, std::size_t N>
Enumeration named(const YAML::Node& key, const std::string& value, const std::string& where,
                  const std::array<std::pair<const char*, Enumeration>, N>& names) {
    std::string accepted;
    for (const auto& [name, enumerator] : names) {
        if (value == name) {
            return enumerator;
        }
        // The accepted list grows on each miss, so when nothing matches it holds every name,
        // joined by ", ".
        accepted += (accepted.empty() ? "" : ", ") + std::string(name);
    }
    throw WebConfigError(lineOf(key), where + ": '" + shown(value) + "' is not one of " + accepted);
}

// `sectionLine` is the line of the section's own key, where the faults of
// the section as a whole are told.
void readTls(const YAML::Node& node, std::size_t sectionLine, WebConfig& config) {
    const std::string section = "tls_server_config";
    // A section key with no value leaves every default, so TLS stays off.
    if (node.IsNull()) {
        return;
    }
    if (!node.IsMap()) {
        throw WebConfigError(sectionLine, section + ": give a mapping of keys");
    }
    TlsServerConfig& tls = config.tlsServer;
    bool clientAuthGiven = false;
    for (const auto& [keyNode, value] : entriesOf(node, section)) {
        const std::string key = keyNode.Scalar();
        const std::string where = section + "." + shown(key);
        if (among(key, unsupportedTlsKeys)) {
            throw WebConfigError(lineOf(keyNode), where + " is not supported by reqwatch");
        }
        if (key == "cert_file") {
            tls.certFile = textOf(keyNode, value, where);
        } else if (key == "key_file") {
            tls.keyFile = textOf(keyNode, value, where);
        } else if (key == "client_ca_file") {
            tls.clientCaFile = textOf(keyNode, value, where);
        } else if (key == "client_auth_type") {
            const std::string name = textOf(keyNode, value, where);
            // Any non-empty name counts as given, NoClientCert included. So "client_auth_type:
            // NoClientCert" alone turns TLS on and then requires cert_file and key_file.
            clientAuthGiven = !name.empty();
            tls.clientAuth = name.empty() ? ClientAuth::NoClientCert
                                          : named(keyNode, name, where, clientAuthNames);
        } else if (key == "min_version") {
            const std::string name = textOf(keyNode, value, where);
            // An empty min_version means TLS12.
            tls.minVersion =
                name.empty() ? TlsVersion::Tls12 : named(keyNode, name, where, versionNames);
        } else {
            throw WebConfigError(lineOf(keyNode), section + ": unknown key '" + shown(key) + "'");
        }
    }
    const bool anything = !tls.certFile.empty() || !tls.keyFile.empty() ||
                          !tls.clientCaFile.empty() || clientAuthGiven;
    if (!anything) {
        return;  // TLS stays off, as the exporter toolkit has it
    }
    // Once any TLS key has a value, both the certificate and the key are required.
    if (tls.certFile.empty() || tls.keyFile.empty()) {
        throw WebConfigError(sectionLine, section + ": give both cert_file and key_file");
    }
    // Only the two verifying modes need client CAs. RequireAnyClientCert and RequestClientCert are
    // accepted without client_ca_file.
    const bool verifies = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                          tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
    if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::NoClientCert) {
        throw WebConfigError(sectionLine, section +
                                              ": client_ca_file is given but client_auth_type "
                                              "asks for no client certificate");
    }
    if (verifies && tls.clientCaFile.empty()) {
        throw WebConfigError(sectionLine, section + ": client_auth_type " +
                                              clientAuthName(tls.clientAuth) +
                                              " needs client_ca_file, the CAs to verify with");
    }
    // tls is set only after every check has passed, so a thrown fault never leaves it on.
    config.tls = true;
}

void readUsers(const YAML::Node& node, std::size_t sectionLine, WebConfig& config) {
    const std::string section = "basic_auth_users";
    if (node.IsNull()) {
        return;
    }
    if (!node.IsMap()) {
        throw WebConfigError(sectionLine, section + ": give a mapping of user: bcrypt hash");
    }
    for (const auto& [keyNode, value] : entriesOf(node, section)) {
        const std::string name = keyNode.Scalar();
        // A colon is refused because basic auth sends the user and password joined by one. The
        // same clean-text rule as for requests applies, so a listed name can be one that a request
        // could carry.
        if (name.empty() || name.find(':') != std::string::npos || !cleanRequestText(name)) {
            throw WebConfigError(lineOf(keyNode),
                                 section + ": '" + shown(name) +
                                     "' cannot be a user name (empty, a colon, or a control "
                                     "character or invalid UTF-8)");
        }
        // The name has passed cleanRequestText, so it is shown as written, without going through
        // shown.
        const std::string where = section + "." + name;
        const std::string hash = textOf(keyNode, value, where);
        if (const auto problem = bcryptHashProblem(hash)) {
            throw WebConfigError(lineOf(keyNode), where + ": " + *problem);
        }
        // Users are kept in file order, each with a hash that bcryptHashProblem accepted.
        config.users.push_back({name, hash});
    }
}

}  // namespace

const char* clientAuthName(ClientAuth mode) {
    for (const auto& [name, value] : clientAuthNames) {
        if (value == mode) {
            return name;
        }
    }
    // Reached only for a value missing from the table.
    return "NoClientCert";
}

// TLS 1.3 is always enabled, and each lower minimum adds one more version. TLS11 gives
// "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1". This relies on the enumerators
// comparing in version order.
std::string tlsPriorities(TlsVersion version) {
    std::string priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    if (version <= TlsVersion::Tls12) {
        priorities += ":+VERS-TLS1.2";
    }
    if (version <= TlsVersion::Tls11) {
        priorities += ":+VERS-TLS1.1";
    }
    if (version <= TlsVersion::Tls10) {
        priorities += ":+VERS-TLS1.0";
    }
    return priorities;
}

WebConfig parseWebConfig(std::string_view text) {
    YAML::Node root;
    try {
        // Syntax errors of the library become a WebConfigError with the line of its mark. The
        // library's message is escaped by printable, since it may quote a byte of the file.
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& error) {
        const std::size_t line =
            error.mark.is_null() ? 0 : static_cast<std::size_t>(error.mark.line) + 1;
        throw WebConfigError(line, "not valid YAML: " + printable(error.msg));
    }
    WebConfig config;
    // An empty or null document gives the default configuration: no TLS and no users.
    if (!root || root.IsNull()) {
        return config;
    }
    if (!root.IsMap()) {
        throw WebConfigError(lineOf(root),
                             "give a mapping with tls_server_config and basic_auth_users");
    }
    // Errors raised while nodes are walked and converted are also told as faults of the file. A
    // WebConfigError thrown inside passes through unchanged.
    try {
        for (const auto& [keyNode, value] : entriesOf(root, "the web configuration")) {
            const std::string key = keyNode.Scalar();
            if (among(key, unsupportedTopKeys)) {
                throw WebConfigError(lineOf(keyNode), key + " is not supported by reqwatch");
            }
            if (key == "tls_server_config") {
                // The section key's line is passed on, so faults of the section as a whole point
                // at its key.
                readTls(value, lineOf(keyNode), config);
            } else if (key == "basic_auth_users") {
                readUsers(value, lineOf(keyNode), config);
            } else {
                throw WebConfigError(lineOf(keyNode), "unknown key '" + shown(key) + "'");
            }
        }
    } catch (const YAML::Exception& error) {
        // A node used in a way the library does not allow: a fault of the
        // file all the same.
        const std::size_t line =
            error.mark.is_null() ? 0 : static_cast<std::size_t>(error.mark.line) + 1;
        throw WebConfigError(line, "cannot read this YAML: " + printable(error.msg));
    }
    return config;
}

}  // namespace reqwatch

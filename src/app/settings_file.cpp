/*
 * Reads and writes the settings file through one table of keys. Each key pairs a reader, which
 * parses a value into the options and throws a std::string reason, with a writer that renders the
 * current value back. readSettingsFile opens the file once and refuses anything that is not a
 * regular file, that its group or others may write, or that is too large. It then applies each
 * "key = value" line in order and stops at the first bad one. settingsText keeps an old file's
 * lines, rewriting only values that would read differently, and appends missing keys.
 * writeSettingsFile writes that text to a mkstemp file, syncs it and renames it over the old file.
 */
#include "app/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <vector>

#include "app/command_line.h"
#include "app/option_values.h"
#include "app/proxy_list.h"
#include "common/descriptor_reading.h"
#include "common/text_helpers.h"
#include "report/value_formatting.h"
#include "select/client_filters.h"
#include "select/url_pattern.h"

namespace reqwatch {

namespace {

// Strips blanks, tabs and carriage returns at both ends, so a file with CRLF line ends still
// reads. An all-blank text gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Only these lower-case words are accepted, so "On" or "1" throws. readSettingsFile puts the file
// name and line number before the reason.
bool onOff(const std::string& value) {
    if (value == "on" || value == "yes" || value == "true") {
        return true;
    }
    if (value == "off" || value == "no" || value == "false") {
        return false;
    }
    throw std::string("'" + value + "' is not on or off");
}

// Throws the reason, with the accepted range.
std::int32_t number(const std::string& value, const ValueRange& range) {
    return static_cast<std::int32_t>(parseValue(value, range));
}

// The folder of the settings file, for a pass file named relative to it.
std::filesystem::path settingsFolder(const std::string& settingsPath) {
    // absolute() can fail, for instance when there is no current folder. The error is dropped and
    // the folder is then taken from the name as written, which is empty for a bare file name.
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(settingsPath, ignored);
    return absolute.empty() ? std::filesystem::path(settingsPath).parent_path()
                            : absolute.parent_path();
}

// A file named in the settings file: "~/" is the home folder, and a
// relative name is relative to the settings file's folder, not to wherever
// the program was started.
std::string fileOfSettings(const std::string& value, const std::string& settingsPath) {
    // Only "~" and "~/..." are expanded; "~user" is treated as a relative name. With HOME=/home/a,
    // "~/pw" gives "/home/a/pw", because substr(1) keeps the slash.
    if (value == "~" || value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            throw std::string("'" + value + "' names the home folder, and HOME is not set");
        }
        return std::string(home) + value.substr(1);
    }
    // The callers refuse an empty value first, so front() has a character to read. Without a
    // settings path, a relative name is kept as written.
    if (value.front() == '/' || settingsPath.empty()) {
        return value;
    }
    // lexically_normal folds "." and ".." without touching the disk. With settings in
    // /home/a/.config/reqwatch/config, "../pw" becomes /home/a/.config/pw.
    return (settingsFolder(settingsPath) / value).lexically_normal().string();
}

// Compares the value exactly against the names in order. On no match, the message lists every
// name; for example, "Size" for order gives "'Size' is not one of size, current, average, time,
// 10s, 60s".
template <typename Enumeration>
Enumeration choice(const std::string& value,
                   std::initializer_list<std::pair<const char*, Enumeration>> names) {
    std::string accepted;
    for (const auto& [name, enumerator] : names) {
        if (value == name) {
            return enumerator;
        }
        accepted += accepted.empty() ? name : std::string(", ") + name;
    }
    throw std::string("'" + value + "' is not one of " + accepted);
}

// One key of the file: how its value is read into the options, and how it
// is written from them.
struct Key {
    // Compared exactly with a line's trimmed key, so keys are case-sensitive.
    const char* name;
    // Throws a std::string reason when the value is bad. Some readers also use options that are
    // already set, such as the port or the settings path.
    std::function<void(const std::string&, Options&)> read;
    std::function<std::string(const Options&)> write;  // nothing to write: empty
};

const char* onOffText(bool flag) {
    return flag ? "on" : "off";
}

// Returns the name at the value's index, with the list taken in the enumeration's order. An index
// outside the list gives the first name; for example, a speed mode of 7 writes "both".
std::string enumText(std::int32_t value, std::initializer_list<const char*> names) {
    std::int32_t index = 0;
    for (const char* name : names) {
        if (index++ == value) {
            return name;
        }
    }
    return *names.begin();
}

const std::vector<Key>& keys() {
    // Built once on first use. Its order is the order in which settingsText appends missing keys,
    // and the Key addresses stay fixed for its "written" check.
    static const std::vector<Key> table = {
        {"host",
         [](const std::string& value, Options& options) {
             if (value.empty()) {
                 throw std::string("no host given");
             }
             // Only the check is made here; the text itself is stored. Entries without a port take
             // whichever port is in effect when the list is used later.
             parseProxyList(value, options.port);  // throws what is wrong with the list
             options.host = value;
         },
         [](const Options& options) { return options.host; }},
        {"port",
         [](const std::string& value, Options& options) {
             options.port = number(value, portValues);
         },
         [](const Options& options) { return std::to_string(options.port); }},
        {"pass-file",
         [](const std::string& value, Options& options) {
             if (value.empty()) {
                 throw std::string("no file given");
             }
             // Resolved at read time against options.settingsPath. From then on the stored name is
             // home-based, absolute, or relative to that folder.
             options.passFile = fileOfSettings(value, options.settingsPath);
         },
         [](const Options& options) { return options.passFile; }},
        {"refreshinterval",
         [](const std::string& value, Options& options) {
             options.refreshInterval = number(value, refreshValues);
         },
         [](const Options& options) { return std::to_string(options.refreshInterval); }},
        {"timeout",
         [](const std::string& value, Options& options) {
             options.timeout = number(value, timeoutValues);
         },
         // None set: no line.
         [](const Options& options) {
             // A negative timeout means none was set.
             return options.timeout < 0 ? std::string() : std::to_string(options.timeout);
         }},
        {"hosts",
         [](const std::string& value, Options& options) {
             StringList hosts = splitString(value, ",");
             // hostsProblem's message is thrown unchanged as the reason for this line.
             if (const auto problem = hostsProblem(hosts)) {
                 throw *problem;
             }
             options.hosts = std::move(hosts);
         },
         [](const Options& options) { return joinStrings(options.hosts, ","); }},
        {"users",
         [](const std::string& value, Options& options) { options.users = splitLogins(value); },
         [](const Options& options) { return joinStrings(options.users, ","); }},
        {"brief", [](const std::string& value, Options& options) { options.brief = onOff(value); },
         [](const Options& options) { return onOffText(options.brief); }},
        // As -f: full details show the details too; "detail" comes after it.
        {"full",
         [](const std::string& value, Options& options) {
             options.full = onOff(value);
             // Turning full on also turns detail on. Turning full off leaves detail as it was, and
             // a later "detail = off" line can still clear it.
             options.detail = options.detail || options.full;
         },
         [](const Options& options) { return onOffText(options.full); }},
        {"detail",
         [](const std::string& value, Options& options) { options.detail = onOff(value); },
         [](const Options& options) { return onOffText(options.detail); }},
        {"zero", [](const std::string& value, Options& options) { options.zero = onOff(value); },
         [](const Options& options) { return onOffText(options.zero); }},
        {"compact-urls",
         [](const std::string& value, Options& options) { options.compactSameUrls = onOff(value); },
         [](const Options& options) { return onOffText(options.compactSameUrls); }},
        {"cut-long-urls",
         [](const std::string& value, Options& options) { options.compactLongUrls = onOff(value); },
         [](const Options& options) { return onOffText(options.compactLongUrls); }},
        {"lookups",
         [](const std::string& value, Options& options) { options.hostnameLookups = onOff(value); },
         [](const Options& options) { return onOffText(options.hostnameLookups); }},
        {"strip-domain",
         [](const std::string& value, Options& options) { options.stripDomain = onOff(value); },
         [](const Options& options) { return onOffText(options.stripDomain); }},
        {"speed",
         [](const std::string& value, Options& options) {
             options.speedMode = choice<SpeedMode>(value, {{"both", BothSpeeds},
                                                           {"average", AverageOnly},
                                                           {"current", CurrentOnly},
                                                           {"smoothed", SmoothedSpeeds}});
         },
         [](const Options& options) {
             return enumText(options.speedMode, {"both", "average", "current", "smoothed"});
         }},
        {"order",
         [](const std::string& value, Options& options) {
             options.sortOrder = choice<SortOrder>(value, {{"size", BySize},
                                                           {"current", ByCurrentSpeed},
                                                           {"average", ByAverageSpeed},
                                                           {"time", ByMaxTime},
                                                           {"10s", BySpeed10s},
                                                           {"60s", BySpeed60s}});
         },
         [](const Options& options) {
             return enumText(options.sortOrder,
                             {"size", "current", "average", "time", "10s", "60s"});
         }},
        {"group-by",
         [](const std::string& value, Options& options) {
             options.groupBy = choice<GroupBy>(value, {{"client", ByClient},
                                                       {"login", ByLogin},
                                                       {"destination", ByDestination},
                                                       {"pool", ByPool}});
         },
         [](const Options& options) {
             return enumText(options.groupBy, {"client", "login", "destination", "pool"});
         }},
        {"min-speed",
         [](const std::string& value, Options& options) {
             options.minSpeed = parseSpeedValue(value);
         },
         [](const Options& options) { return speedText(options.minSpeed); }},
        {"min-time",
         [](const std::string& value, Options& options) {
             options.minTime = number(value, minTimeValues);
         },
         [](const Options& options) { return std::to_string(options.minTime); }},
        {"url",
         [](const std::string& value, Options& options) {
             // The pattern is compiled first, so a bad pattern throws before urlText changes. The
             // text is kept because it is what the writer puts back.
             options.urlPattern = compileUrlPattern(value);
             options.urlText = value;
         },
         [](const Options& options) { return options.urlText; }},
        {"names",
         [](const std::string& value, Options& options) {
             options.hostsMode = choice<HostsMode>(
                 value, {{"both", NameAndIp}, {"name", NameOnly}, {"ip", IpOnly}});
         },
         [](const Options& options) {
             return enumText(options.hostsMode, {"both", "name", "ip"});
         }},
    };
    return table;
}

}  // namespace

std::string defaultSettingsPath(std::ostream* warnings) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0') {
        std::error_code error;
        const bool folder = std::filesystem::is_directory(config, error);
        const bool missing = !folder && !std::filesystem::exists(config, error);
        // A folder that does not exist yet is accepted, since writeSettingsFile creates it. For
        // example, XDG_CONFIG_HOME=/home/a/.cfg gives /home/a/.cfg/reqwatch/config. A relative
        // value is warned about and HOME is used.
        if (*config == '/' && (folder || missing)) {
            return std::string(config) + "/reqwatch/config";
        }
        if (warnings != nullptr) {
            *warnings << "XDG_CONFIG_HOME=" << config
                      << (*config == '/' ? " is not a folder" : " is not an absolute folder name")
                      << "; it is ignored\n";
        }
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/reqwatch/config";
    }
    // An empty result is what writeSettingsFile reports as neither variable being set.
    return {};
}

namespace {

// The whole file; a settings file is small, and one larger than this is no
// settings file.
constexpr std::size_t settingsSizeLimit = 1024 * 1024;

// What a single open of the file found. A non-regular file leaves error at 0 and text empty, so
// callers test error first and then regular.
struct FileText {
    std::string text;
    int error = 0;        // of opening or reading, 0 when it was read
    bool others = false;  // its group or others may write it
    bool regular = true;
};

FileText readFileText(const std::string& path) {
    FileText result;
    // The mode check uses fstat on the same descriptor that is then read, so it describes the very
    // file read, not whatever the name points to later. O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        result.error = errno;
        return result;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        result.error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        result.regular = false;
    } else {
        // Only the write bits of group and others are refused; a file that others may merely read
        // passes this check.
        result.others = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        result.error = readBounded(descriptor, result.text, settingsSizeLimit);
    }
    ::close(descriptor);
    return result;
}

// A "key = value" line split, both trimmed; no key for a blank line, a
// comment, or a line without "=".
struct SettingLine {
    std::string key;
    std::string value;
    std::size_t valueStart = 0;  // where the value begins in the line
};

std::optional<SettingLine> settingLine(const std::string& line) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') {
        return std::nullopt;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
        // A line with text but no "=" gives an empty key. readSettingsFile tells it apart from a
        // line like "= on" by looking for "=" again.
        return SettingLine{};
    }
    SettingLine setting;
    setting.key = trimmed(line.substr(0, equals));
    setting.value = trimmed(line.substr(equals + 1));
    // Only blanks and tabs after "=" are skipped, so a rewrite keeps the key, the "=" and the
    // spacing as written. In "port =  8080" the value starts at 8, and a new value replaces just
    // "8080".
    setting.valueStart = line.find_first_not_of(" \t", equals + 1);
    if (setting.valueStart == std::string::npos) {
        // For a line ending in "=", a new value is appended at the line's end.
        setting.valueStart = line.size();
    }
    return setting;
}

const Key* findKey(const std::string& name) {
    for (const auto& candidate : keys()) {
        if (name == candidate.name) {
            return &candidate;
        }
    }
    return nullptr;
}

// Splits at "\n" only. A trailing "\n" adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines, and an empty text gives none. Carriage returns stay in the lines for trimmed to remove.
StringList linesOf(const std::string& text) {
    StringList lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

}  // namespace

std::optional<std::string> readSettingsFile(const std::string& path, bool mustExist,
                                            Options& options) {
    const FileText file = readFileText(path);
    if (file.error != 0) {
        // Only a missing file is excused, and only when mustExist is false. Any other error, such
        // as no permission, is reported.
        if (!mustExist && file.error == ENOENT) {
            return std::nullopt;
        }
        return "Cannot read the settings file " + path + ": " + std::strerror(file.error);
    }
    if (!file.regular) {
        return "Cannot read the settings file " + path + ": not a regular file";
    }
    // Whoever may write it could point the host at a server of their own
    // and collect the password.
    if (file.others) {
        return "The settings file " + path +
               " can be written by others; make it private with chmod 600 " + path;
    }
    // The limit of 1048576 bytes appears in the message as 1024 KB.
    if (file.text.size() > settingsSizeLimit) {
        return "The settings file " + path + " is larger than " +
               std::to_string(settingsSizeLimit / 1024) + " KB";
    }
    // Lines are counted from 1, including blank and comment lines, so the number matches the line
    // in an editor.
    std::size_t number = 0;
    for (const std::string& line : linesOf(file.text)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const auto setting = settingLine(line);
        if (!setting) {
            continue;
        }
        // A line such as "= on" has "=" and so gets past this check. findKey then fails on it, and
        // it is reported as unknown key ''.
        if (setting->key.empty() && line.find('=') == std::string::npos) {
            return where + "not a 'key = value' line";
        }
        // Refused rather than ignored, so the user learns that the password was not taken from the
        // file.
        if (setting->key == "pass" || setting->key == "password") {
            return where +
                   "a password is not kept in the settings file; name a file that "
                   "holds it with pass-file";
        }
        const Key* found = findKey(setting->key);
        if (found == nullptr) {
            return where + "unknown key '" + setting->key + "'";
        }
        try {
            // The lines before a bad one have already changed the options; only the first failure
            // is returned.
            found->read(setting->value, options);
        } catch (const std::string& reason) {
            return where + setting->key + ": " + reason;
        }
    }
    return std::nullopt;
}

std::string settingsText(const Options& options, const std::string& previous) {
    std::string text;
    // Only a new file gets the heading comment; an existing file keeps its own text.
    if (previous.empty()) {
        text = "# reqwatch settings: \"key = value\" lines; the command line overrides them.\n";
    }
    // Keys found in the old text. A key that appears twice there is rewritten on each of its lines
    // and is not appended again.
    std::vector<const Key*> written;
    // The lines of the file as they are, but for the values that changed.
    for (const std::string& line : linesOf(previous)) {
        const auto setting = settingLine(line);
        const Key* key = setting ? findKey(setting->key) : nullptr;
        // Blank lines, comments, lines without "=" and unknown keys are copied unchanged, even
        // ones that readSettingsFile would refuse.
        if (key == nullptr) {
            text += line + "\n";
            continue;
        }
        written.push_back(key);
        const std::string value = key->write(options);
        // No pass file or no time limit of the user's: the line stays.
        const std::string name = key->name;
        bool same = value.empty() && (name == "pass-file" || name == "timeout");
        if (!same) {
            // The old text read into the current settings writes the same:
            // it is left as written (a pass file named relative to the
            // folder, "yes" for "on").
            Options scratch;
            // The scratch options start from the current settings, so the old value is read the
            // same way a fresh read would take it now.
            scratch.copySettings(options);
            try {
                key->read(setting->value, scratch);
                // For example, with full on, "full = yes" reads as on and writes "on", which
                // matches the current value, so the line stays as "yes".
                same = key->write(scratch) == value;
            } catch (const std::string&) {
            }
        }
        text += same ? line : line.substr(0, setting->valueStart) + value;
        text += "\n";
    }
    // Missing keys are appended in the table's order as "key = value", or as "key =" for an empty
    // value such as no url pattern.
    for (const auto& key : keys()) {
        if (std::find(written.begin(), written.end(), &key) != written.end()) {
            continue;
        }
        const std::string value = key.write(options);
        const std::string name = key.name;
        if ((name == "pass-file" || name == "timeout") && value.empty()) {
            continue;  // the password came from elsewhere, or no limit was set
        }
        text += key.name;
        text += value.empty() ? " =" : " = ";
        text += value;
        text += '\n';
    }
    return text;
}

std::optional<std::string> writeSettingsFile(const std::string& path, const Options& options) {
    const auto failure = [&path](int error) {
        return "Cannot save the settings to " + path + ": " + std::strerror(error);
    };
    if (path.empty()) {
        return std::string("Cannot save the settings: neither XDG_CONFIG_HOME nor HOME is set");
    }
    const std::filesystem::path file(path);
    std::error_code error;
    if (file.has_parent_path()) {
        // Succeeds when the folder already exists; it fails when some part of the path is not a
        // folder.
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) {
            return failure(error.value());
        }
    }
    // The file's own lines, comments and order stay.
    const FileText previous = readFileText(path);
    // A missing file starts from empty text. A file that exists but cannot be read stops the save,
    // so its own lines are not overwritten.
    if (previous.error != 0 && previous.error != ENOENT) {
        return failure(previous.error);
    }
    // The temporary file sits next to the target so that rename stays within one file system.
    // mkstemp replaces "XXXXXX" in the buffer itself, which is why data() is passed.
    std::string temporary = path + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());  // mode 0600
    if (descriptor < 0) {
        return failure(errno);
    }
    const std::string text = settingsText(options, previous.text);
    std::size_t written = 0;
    // write may write less than asked; the loop continues from where it stopped, and retries when
    // a signal interrupts the call.
    while (written < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // errno is saved because close and unlink may change it.
            const int saved = errno;
            ::close(descriptor);
            ::unlink(temporary.c_str());
            return failure(saved);
        }
        written += static_cast<std::size_t>(count);
    }
    // The data is synced before the rename, so the name points at contents already on disk. A
    // failed close also discards the temporary file.
    if (::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return failure(saved);
    }
    // rename replaces the old file in one step, so a reader sees either the old text or the new.
    // The new file keeps the mode mkstemp gave it, whatever the old file's mode was.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return failure(saved);
    }
    return std::nullopt;
}

}  // namespace reqwatch

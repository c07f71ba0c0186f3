// The settings file: "key = value" lines and "#" comments, one key for each
// setting of the command line and the live screen, read before the command
// line (which overrides it) and written by the screen's "w" key. A password
// never goes in it, only the name of a file that holds one (pass-file).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/options.h"

namespace reqwatch {

// $XDG_CONFIG_HOME/reqwatch/config, or ~/.config/reqwatch/config; empty when
// neither variable is set. An XDG_CONFIG_HOME that is not an absolute
// folder name, or names something other than a folder, is told to
// `warnings` and otherwise ignored.
std::string defaultSettingsPath(std::ostream* warnings = nullptr);

// Applies the file's settings to `options`. Returns the message of the first
// bad line ("FILE:LINE: reason"), of a file that cannot be read, or of one
// that its group or others may write (whoever can write it could send the
// password to a server of their own); a missing file is no failure when
// `mustExist` is false. A relative pass-file is relative to the file's
// folder (options.settingsPath), and "~/" is the home folder.
std::optional<std::string> readSettingsFile(const std::string& path, bool mustExist,
                                            Options& options);

// The file's text for the settings of `options`: the lines of `previous`
// (the file as it is) with only the values that changed rewritten, and then
// the keys it lacks.
std::string settingsText(const Options& options, const std::string& previous = {});

// Writes the settings to the file: its folder is made if needed, the text
// goes to a temporary file of mode 0600 that is then renamed over the file,
// so that a crash never leaves half a file. Returns the failure, if any.
std::optional<std::string> writeSettingsFile(const std::string& path, const Options& options);

}  // namespace reqwatch

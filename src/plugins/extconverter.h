// Plugins that convert a file with an external tool and scan the tool's
// standard output (BKF backups with mtftar, DBF tables with dbfdump).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fsscan/plugins.h"

namespace tvx {

/// A plugin that extends the context by `marker`, runs the first of `tools`
/// found on the program search path with `args` and the file's path ( started without a
/// shell, standard error discarded) and scans its standard output as a
/// one-pass stream. Without the tool it ends with the not-implemented signal
/// "ext cmd for [<marker>] only available on windows"; a tool that cannot be
/// started is a plugin error. The exit status is not examined. The tool dies
/// with the scanning process (so the per-file time limit bounds it too).
PluginFn MakeExternalConverter(std::string marker, std::vector<std::string> tools,
                               std::vector<std::string> args);

/// The full path of `tool` in the PATH folders: the first regular, executable file.
std::optional<std::string> FindOnPath(const std::string& tool);

}  // namespace tvx

// Program entry, run-mode dispatch, usage texts and the error report.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx::startup {

using Argv = std::vector<std::string>;

/// Direct-command handler: an exit code, or empty when the arguments are not
/// a direct command.
using AppCommandsFn = std::function<std::optional<int>(const Argv&)>;

/// Service mode only exists for the packaged Windows program.
bool InServiceMode();

/// True when any argument, lower-cased, is a foreground word.
bool ForegroundArgv(const Argv& argv);

/// The agent's direct commands (dbtypes, spinlog, fda and their aliases).
std::optional<int> AgentCommands(const Argv& argv);

/// Dispatch: direct commands, foreground run, usage. Returns the exit code.
int Startup(const Argv& argv, const AppCommandsFn& appCommands, const std::string& usage);

/// Prints banner, service commands (service mode), application usage, run commands.
void PrintUsage(const Argv& argv);

/// "[ERROR]   " + text on the console (the event log in service mode).
void LogErrorMsg(const std::string& text);
/// The text on the console (the event log in service mode).
void LogInfoMsg(const std::string& text);

/// Error report: error line, "During: " task, build line, trace, set-up log;
/// error line first or (console order) last.
std::string ErrorDetail(const std::exception& failure, const std::string& task = "",
                        const std::vector<std::string>* log_lines = nullptr,
                        std::optional<bool> error_first = std::nullopt);

/// "\nFolder paths:\n" + lines + "\n".
std::string FolderPathsMessage(const std::vector<std::string>& lines);

/// Where SinkStdout writes (the log folder); nothing is kept before it is set.
void SetPrintLogFolder(const std::string& folder);

/// Keeps what a console-less (service) process prints, in print_<name>.log.
class SinkStdout {
public:
    explicit SinkStdout(std::string name) : name_(std::move(name)) {}
    void write(const std::string& data);
    void flush() {}

private:
    std::string name_;
};

/// False on every system but macOS (listing the users' Documents and Desktop).
bool CheckMacFullDiskAccess();

/// Application usage text (the agent's own commands).
extern const char* const kAppUsage;

}  // namespace tvx::startup

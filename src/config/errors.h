// Failure kinds shared by every subsystem, and the function trail they carry.
//
// C++ has no frame names at run time, so functions that should appear in a
// trail register themselves with TVX_FN() at entry; an error captures the
// chain of registered frames at the point where it is constructed.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {

/// One registered function: base name of its source file and its plain name.
struct FnFrame {
    std::string file;  ///< source file base name without extension
    std::string func;  ///< plain function name
};

/// RAII registration of the current function in this thread's call chain.
class FnScope {
public:
    FnScope(const char* file, const char* func) noexcept;
    ~FnScope();
    FnScope(const FnScope&) = delete;
    FnScope& operator=(const FnScope&) = delete;
};

#define TVX_FN() ::tvx::FnScope tvx_fn_scope_(__FILE__, __func__)

/// The registered call chain of this thread, outermost first.
std::vector<FnFrame> CurrentCallChain();

/// Base of every failure the agent raises itself.
class TvxError : public std::runtime_error {
public:
    explicit TvxError(const std::string& message, bool requestShutdown = false);
    TvxError(std::string kind, const std::string& message, bool requestShutdown);

    /// The kind's name as shown in error texts ("Error", "PartialScanError", ...).
    const std::string& kind() const noexcept { return kind_; }
    /// The message alone (the "error message text").
    std::string message() const { return what(); }
    /// Registered chain at the point of construction, outermost first.
    const std::vector<FnFrame>& trace() const noexcept { return trace_; }

    /// Asks the scan agent process to stop once the failure is reported.
    bool requestShutdown = false;

private:
    std::string kind_;
    std::vector<FnFrame> trace_;
};

/// The scan of the current object stopped early ("Partial").
class PartialScanError : public TvxError {
public:
    explicit PartialScanError(const std::string& message, bool requestShutdown = false)
        : TvxError("PartialScanError", message, requestShutdown) {}
};

/// The object cannot be handled here, for instance on this platform ("NotImplemented").
class NotImplementedError : public TvxError {
public:
    explicit NotImplementedError(const std::string& message)
        : TvxError("NotImplementedError", message, false) {}
};

/// Bad or missing configuration value.
class ConfigError : public TvxError {
public:
    explicit ConfigError(const std::string& message) : TvxError("ConfigError", message, false) {}
};

/// A folder could not be prepared or used.
class FolderError : public TvxError {
public:
    explicit FolderError(const std::string& message) : TvxError("FolderError", message, false) {}
};

/// Kind name of any exception: ours carry it, standard ones are mapped.
std::string ErrorKind(const std::exception& e);
/// Whether the failure carries the shutdown-request mark.
bool RequestsShutdown(const std::exception& e);

/// One-line error text: Kind('message').
std::string ErrorText(const std::exception& e);
/// The message alone.
std::string ErrorMessageText(const std::exception& e);
/// Multi-line rendering: the chain of calls, then "Kind: message".
std::string ErrorTrace(const std::exception& e);

}  // namespace tvx

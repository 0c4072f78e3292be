// The shadow-copy tool of a file-system job: a separate Windows program that
// makes point-in-time copies of drives, prints where they are and holds them
// until it is told to let go. Other systems have no shadow copies: starting
// the tool there fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

class ShadowCopyTool {
public:
    /// Starts `exe` with the one argument `arg` in a console of its own
    /// whose window is hidden, its input and output piped to this process
    /// (its errors join the output). It ends with this process at the
    /// latest. Throws std::system_error.
    ShadowCopyTool(const std::string& exe, const std::string& arg);
    /// Releases the copies when not done yet, gives the tool a few seconds
    /// to end, then ends it.
    ~ShadowCopyTool();
    ShadowCopyTool(const ShadowCopyTool&) = delete;
    ShadowCopyTool& operator=(const ShadowCopyTool&) = delete;

    /// The next line of the tool's output, without its line end; false once
    /// the output has ended (the tool is gone).
    bool ReadLine(std::string& line);
    /// Sends the release line ("k" CR LF) and closes the tool's input.
    void Release();

private:
    Handle process_, job_, in_, out_;
    std::string pending_;
    bool released_ = false;
};

/// The system's message text for result code `code` (an HRESULT); empty
/// with the failed lookup's own message in `why`.
std::optional<std::string> ResultCodeText(uint32_t code, std::string& why);

/// A step of the Volume Shadow Copy Service that failed, with its result.
class ShadowCopyFailure : public std::runtime_error {
public:
    ShadowCopyFailure(uint32_t code, std::string step)
        : std::runtime_error(step), code_(code), step_(std::move(step)) {}
    uint32_t Code() const { return code_; }
    const std::string& Step() const { return step_; }

private:
    uint32_t code_;
    std::string step_;
};

/// One set of shadow copies of whole drives, made through the Volume Shadow
/// Copy Service (the shadow-copy tool's own work), held until destroyed.
class ShadowCopySet {
public:
    /// Copies the drives `letters` ("CD"); `progress` hears what is being
    /// done. Throws ShadowCopyFailure naming the step that failed.
    ShadowCopySet(const std::string& letters, const std::function<void(const std::string&)>& progress);
    /// Ends the backup and lets the copies go.
    ~ShadowCopySet();
    ShadowCopySet(const ShadowCopySet&) = delete;
    ShadowCopySet& operator=(const ShadowCopySet&) = delete;

    /// Drive letter (as given) and the root of its copy, in the order given.
    const std::vector<std::pair<char, std::string>>& Roots() const { return roots_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::pair<char, std::string>> roots_;
};

}  // namespace tvx::platform

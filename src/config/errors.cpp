#include "config/errors.h"

#include <new>
#include <system_error>
#include <typeinfo>

#include "platform/threadslot.h"

namespace tvx {
namespace {

// Holds bare pointers, so registering copies no text; they must outlive the scope, as __FILE__ and
// __func__ do.
struct RawFrame {
    const char* file;
    const char* func;
};

// This thread's trail of function scopes.
std::vector<RawFrame>& Chain() { return platform::PerThread<std::vector<RawFrame>>(); }

std::string BaseNoExt(const char* path) {
    std::string p = path ? path : "";
    auto slash = p.find_last_of("/\\");
    if (slash != std::string::npos) p = p.substr(slash + 1);
    auto dot = p.find_last_of('.');
    // "src/config/errors.cpp" gives "errors"; the dot > 0 test keeps a name like ".profile" whole.
    if (dot != std::string::npos && dot > 0) p = p.substr(0, dot);
    return p;
}

}  // namespace

FnScope::FnScope(const char* file, const char* func) noexcept {
    try {
        Chain().push_back({file, func});
    } catch (...) {
        // Out of memory while registering: the trail is only diagnostic.
    }
}

FnScope::~FnScope() {
    try {
        auto& chain = Chain();
        if (!chain.empty()) chain.pop_back();
    } catch (...) {
    }
}

std::vector<FnFrame> CurrentCallChain() {
    std::vector<FnFrame> out;
    const auto& chain = Chain();
    out.reserve(chain.size());
    for (const auto& f : chain) out.push_back({BaseNoExt(f.file), f.func ? f.func : ""});
    return out;
}

TvxError::TvxError(const std::string& message, bool requestShutdown_)
    : TvxError("Error", message, requestShutdown_) {}

TvxError::TvxError(std::string kind, const std::string& message, bool requestShutdown_)
    : std::runtime_error(message), requestShutdown(requestShutdown_), kind_(std::move(kind)),
      trace_(CurrentCallChain()) {}

std::string ErrorKind(const std::exception& e) {
    if (auto* t = dynamic_cast<const TvxError*>(&e)) return t->kind();
    // The generic invalid-value failures all show as "Error".
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "Error";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    // system_error derives from runtime_error, so it must be tested first or it would show as
    // "RuntimeError".
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    return "Error";
}

bool RequestsShutdown(const std::exception& e) {
    auto* t = dynamic_cast<const TvxError*>(&e);
    return t && t->requestShutdown;
}

std::string ErrorMessageText(const std::exception& e) { return e.what(); }

std::string ErrorText(const std::exception& e) {
    return ErrorKind(e) + "('" + ErrorMessageText(e) + "')";
}

std::string ErrorTrace(const std::exception& e) {
    std::string out;
    auto* t = dynamic_cast<const TvxError*>(&e);
    // Standard exceptions, and errors raised outside any registered function, have no trail and
    // give only the last line.
    if (t && !t->trace().empty()) {
        out = "Traceback (most recent call last):\n";
        for (const auto& f : t->trace()) out += "  in " + f.file + "." + f.func + "\n";
    }
    out += ErrorKind(e) + ": " + ErrorMessageText(e);
    return out;
}

}  // namespace tvx

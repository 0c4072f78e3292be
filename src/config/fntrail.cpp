#include "config/fntrail.h"

#include <algorithm>

namespace tvx {

std::vector<std::pair<std::string, std::string>> FnTrail(const std::vector<FnFrame>& trace,
                                                         std::optional<size_t> limit) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : trace) {
        if (limit && out.size() >= *limit) break;
        out.emplace_back(f.file, f.func);
    }
    return out;
}

std::string ExcFnTrail(const std::exception& e) {
    auto* t = dynamic_cast<const TvxError*>(&e);
    if (!t) return "";
    const auto& trace = t->trace();
    // The handler is the innermost registered function now; the error's chain
    // shares that prefix, so the trail starts at the handler's own frame.
    size_t depth = CurrentCallChain().size();
    size_t start = depth > 0 ? std::min(depth - 1, trace.size()) : 0;
    std::vector<FnFrame> tail(trace.begin() + static_cast<long>(start), trace.end());
    std::string out;
    for (const auto& [file, func] : FnTrail(tail, 30)) {
        if (!out.empty()) out += " -> ";
        out += file + "." + func;
    }
    return out;
}

std::string Caller3AsFilename(int callLevel) {
    auto chain = CurrentCallChain();
    long first = static_cast<long>(chain.size()) - 1 - std::max(callLevel, 0);
    std::vector<std::string> names;
    for (long i = first; i >= 0 && names.size() < 3; --i) names.push_back(chain[i].func);
    std::reverse(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        std::string clean;
        for (char c : n)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.')
                clean += c;
        if (!out.empty()) out += ".";
        out += clean;
    }
    return out;
}

}  // namespace tvx

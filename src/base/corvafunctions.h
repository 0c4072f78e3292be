// The entry points of libcorva, typed from the library's own header so that
// a change of its contract breaks the build instead of a call. This is the
// one list of them: the agent's binding, the benches and the tests fill it.
#pragma once

#include <type_traits>

#include "corva.h"

namespace tvx {

#define TVX_CORVA_FUNCTIONS(X) \
    X(LibraryVersionStr)       \
    X(CFree)                   \
    X(GetLastErrorStr)         \
    X(ScanSettings)            \
    X(NewFile)                 \
    X(ScanBuffer)              \
    X(FileTypeNames)           \
    X(FileTypeFromBuffer)

struct CorvaFunctions {
#define TVX_CORVA_MEMBER(name) decltype(&::name) name = nullptr;
    TVX_CORVA_FUNCTIONS(TVX_CORVA_MEMBER)
#undef TVX_CORVA_MEMBER
};

/// Fills every entry point from `lookup(name)` (the symbol's address, or null
/// when there is none). Returns the name of the first one missing, or null
/// when all were found.
template <class Lookup>
const char* ResolveCorvaFunctions(CorvaFunctions& fns, Lookup&& lookup) {
    const char* missing = nullptr;
    auto take = [&](auto& fn, const char* name) {
        if (missing) return;
        void* p = lookup(name);
        if (!p)
            missing = name;
        else
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
#define TVX_CORVA_TAKE(name) take(fns.name, #name);
    TVX_CORVA_FUNCTIONS(TVX_CORVA_TAKE)
#undef TVX_CORVA_TAKE
    return missing;
}

}  // namespace tvx

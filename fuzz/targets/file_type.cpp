// File typing as the engine's peek does it: the scanning library, loaded from
// beside this target, classifies the first bytes. Checked: every answer is a
// number of the library's own type table, and the same bytes get the same type.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/cfgtree.h"
#include "fuzzcommon.h"
#include "textscan/corvabinding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tvx::CfgTree cfg = {{"dirs", {{"app", fuzz::ExeDir().string()}}}};
    static const std::shared_ptr<const tvx::corva::Lib> lib = tvx::corva::load(&cfg);
    static const std::map<int, std::string> names = tvx::corva::FileTypeNamesMap(*lib);
    const std::string_view peek(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
    const int type = tvx::corva::FileTypeFromBuffer(*lib, peek);
    fuzz::Check(names.count(type) == 1, "type number outside the table");
    fuzz::Check(tvx::corva::FileTypeFromBuffer(*lib, peek) == type, "typing is not repeatable");
    return 0;
}

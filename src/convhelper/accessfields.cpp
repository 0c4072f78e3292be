#include "convhelper/accessserve.h"

namespace tvx {

void AppendField(std::string& rec, const std::string_view* value) {
    const size_t n = value ? value->size() : 0;
    rec += value ? '\0' : '\1';
    for (int i = 0; i < 4; ++i) rec += static_cast<char>(n >> (8 * i));
    if (value) rec += *value;
}

bool SplitFields(std::string_view rec, std::vector<std::string>& values, std::vector<char>& nulls) {
    values.clear();
    nulls.clear();
    while (!rec.empty()) {
        if (rec.size() < 5) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
        const size_t n = p[1] | p[2] << 8 | p[3] << 16 | size_t{p[4]} << 24;
        if (rec.size() - 5 < n) return false;
        nulls.push_back(p[0] == 1);
        values.emplace_back(rec.substr(5, n));
        rec.remove_prefix(5 + n);
    }
    return true;
}

}  // namespace tvx

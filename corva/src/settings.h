// Scanning settings: the three BIN lists and the two overscan switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corva {

enum class BinClass : uint8_t { None = 0, Proprietary = 1, Custom = 2, Ignored = 3 };

struct BinItem {
    uint64_t lo;
    uint64_t hi;
    uint8_t digits;
    BinClass cls;
};

class Settings {
public:
    // Parses one list into items of class `cls`. Returns how many items were
    // skipped as malformed; their positions are appended to `problems`.
    int AddList(const char* list, BinClass cls, const char* listName, std::string* problems);

    // Class of the longest matching item; ties: ignored > custom > proprietary.
    BinClass Lookup(const uint8_t* d, int n) const;

    bool HasBins() const { return !items_.empty(); }
    size_t ItemCount() const { return items_.size(); }

    bool overscan = false;
    bool overscanCustom = false;

private:
    std::vector<BinItem> items_;
};

}  // namespace corva

/*
 * Turns text lists of card number prefixes into numeric ranges and finds the class of a digit
 * string among them. AddList splits the text, ParseItem and ParseDigits check each piece, and the
 * good ones join items_, which Lookup goes through in full on each call. A malformed piece is
 * reported and left out without stopping the rest of the list.
 */
#include "settings.h"

namespace corva {
namespace {

constexpr int kMaxBinDigits = 19;

bool IsListSeparator(char c) {
    return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r';
}

// Parses a run of 1..19 ASCII digits.
bool ParseDigits(const std::string& s, uint64_t* value) {
    // Nineteen digits stay below 10^19, which fits in 64 bits, so v cannot overflow.
    if (s.empty() || s.size() > kMaxBinDigits) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

bool ParseItem(const std::string& item, BinClass cls, BinItem* out) {
    // Without a dash the item is a range of one value. "4000-4999" gives 4000, 4999 and 4 digits;
    // "4-" and "1-2-3" fail in ParseDigits on their second half.
    const size_t dash = item.find('-');
    std::string lo = item.substr(0, dash);
    std::string hi = dash == std::string::npos ? lo : item.substr(dash + 1);
    uint64_t a = 0, b = 0;
    if (!ParseDigits(lo, &a) || !ParseDigits(hi, &b) || lo.size() != hi.size() || a > b) {
        return false;
    }
    *out = BinItem{a, b, static_cast<uint8_t>(lo.size()), cls};
    return true;
}

}  // namespace

int Settings::AddList(const char* list, BinClass cls, const char* listName, std::string* problems) {
    if (!list) return 0;
    int skipped = 0;
    int position = 0;
    std::string item;
    for (const char* p = list;; ++p) {
        // The terminator also ends an item, so the last one needs no separator after it.
        if (*p == '\0' || IsListSeparator(*p)) {
            if (!item.empty()) {
                ++position;
                BinItem parsed{};
                if (ParseItem(item, cls, &parsed)) {
                    items_.push_back(parsed);
                } else {
                    ++skipped;
                    // Named by position only: a list item may be a full card number.
                    if (!problems->empty()) *problems += "; ";
                    *problems += "item " + std::to_string(position) + " of the " + listName +
                                 " list is neither a 1-19 digit prefix nor a range of two "
                                 "prefixes of equal length (lo-hi); it was skipped";
                }
                item.clear();
            }
            if (*p == '\0') break;
        } else {
            item.push_back(*p);
        }
    }
    return skipped;
}

// `d` holds digit values 0 to 9, not ASCII. prefix[i] is the number made of the first i digits: 4,
// 1, 2 gives 4, 41, 412.
BinClass Settings::Lookup(const uint8_t* d, int n) const {
    uint64_t prefix[kMaxBinDigits + 1];
    uint64_t v = 0;
    prefix[0] = 0;
    for (int i = 1; i <= kMaxBinDigits; ++i) {
        if (i <= n) v = v * 10 + d[i - 1];
        prefix[i] = v;
    }
    BinClass best = BinClass::None;
    int bestDigits = 0;
    for (const BinItem& it : items_) {
        if (it.digits > n) continue;
        const uint64_t p = prefix[it.digits];
        if (p < it.lo || p > it.hi) continue;
        // With 4 and 4111 both listed, a number starting 4111 takes the class of 4111, whichever
        // was added first.
        if (it.digits > bestDigits ||
            (it.digits == bestDigits && static_cast<int>(it.cls) > static_cast<int>(best))) {
            best = it.cls;
            bestDigits = it.digits;
        }
    }
    return best;
}

}  // namespace corva

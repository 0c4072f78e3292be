// A quick reading of the common hit record: one JSON object of plain
// printable-ASCII strings (short escapes allowed), integers of up to 18
// digits, booleans, nulls and empty lists or objects. Anything else (nested
// values, \u escapes, other bytes, longer or fractional numbers, repeated
// keys, malformed text) is declined, and the
// caller reads the record with the full JSON parser, which gives the same
// values and the same errors. Card numbers are masked as they are read.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::collector {

class FlatRecord {
public:
    struct Value {
        enum class Kind : std::uint8_t { Null, Bool, Int, Text } kind = Kind::Null;
        std::int64_t i = 0;     // Bool (0/1) and Int
        // Text (masked; an empty list or object as its JSON text), Int (its
        // digits), Bool ("true"/"false")
        std::string_view text;
    };

    /// Reads `json` (which must outlive the record); false when declined.
    bool Read(std::string_view json);

    /// The value of `key`, or nothing when absent.
    const Value* Find(std::string_view key) const;
    /// As the console shows a field: text as is, others as JSON, "" for
    /// null or absent.
    std::string_view Str(std::string_view key) const;

    // Every integer of this many digits fits in 64 bits.
    static constexpr size_t kMaxIntDigits = 18;
    // The shortest card number.
    static constexpr size_t kMinPanDigits = 13;

private:
    std::vector<std::pair<std::string_view, Value>> fields_;
    std::deque<std::string> owned_;  // stable storage for decoded and masked texts
};

}  // namespace tvx::collector

#include "flatrecord.h"

#include "config/safetext.h"

namespace tvx::collector {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool FlatRecord::Read(std::string_view s) {
    fields_.clear();
    owned_.clear();
    size_t p = 0;
    const size_t n = s.size();
    auto skip = [&] {
        while (p < n && IsSpace(s[p])) ++p;
    };
    // A string of printable ASCII and the short escapes; p at its opening
    // quote. A string with escapes is decoded into owned storage.
    auto str = [&](std::string_view& out) {
        if (p >= n || s[p] != '"') return false;
        const size_t b = ++p;
        std::string* decoded = nullptr;
        size_t plain = b;  // start of the part not yet copied into `decoded`
        while (p < n) {
            const auto c = static_cast<unsigned char>(s[p]);
            if (c == '"') break;
            if (c < 0x20 || c > 0x7e) return false;
            if (c == '\\') {
                if (p + 1 >= n) return false;
                char e;
                switch (s[p + 1]) {
                    case '"': e = '"'; break;
                    case '\\': e = '\\'; break;
                    case '/': e = '/'; break;
                    case 'b': e = '\b'; break;
                    case 'f': e = '\f'; break;
                    case 'n': e = '\n'; break;
                    case 'r': e = '\r'; break;
                    case 't': e = '\t'; break;
                    default: return false;  // \u and errors: the full parser
                }
                if (!decoded) decoded = &owned_.emplace_back();
                decoded->append(s.substr(plain, p - plain)).push_back(e);
                p += 2;
                plain = p;
                continue;
            }
            ++p;
        }
        if (p >= n) return false;
        if (decoded) {
            decoded->append(s.substr(plain, p - plain));
            out = *decoded;
        } else {
            out = s.substr(b, p - b);
        }
        ++p;
        return true;
    };
    skip();
    if (p >= n || s[p] != '{') return false;
    ++p;
    skip();
    if (p < n && s[p] == '}') {
        ++p;
    } else {
        for (;;) {
            std::string_view key;
            skip();
            if (!str(key) || HasPanRun(key)) return false;
            for (const auto& f : fields_)
                if (f.first == key) return false;
            skip();
            if (p >= n || s[p] != ':') return false;
            ++p;
            skip();
            if (p >= n) return false;
            Value v;
            const char c = s[p];
            if (c == '"') {
                v.kind = Value::Kind::Text;
                if (!str(v.text)) return false;
                if (HasPanRun(v.text)) {
                    std::string& m = owned_.emplace_back(v.text);
                    MaskPansInPlace(m);
                    v.text = m;
                }
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const size_t b = p;
                const bool neg = c == '-';
                if (neg) ++p;
                const size_t d = p;
                while (p < n && s[p] >= '0' && s[p] <= '9') ++p;
                const size_t digits = p - d;
                // Canonical integers only: the full parser decides the rest.
                if (digits == 0 || digits > kMaxIntDigits || (s[d] == '0' && (digits > 1 || neg)))
                    return false;
                if (p < n && (s[p] == '.' || s[p] == 'e' || s[p] == 'E')) return false;
                std::int64_t x = 0;
                for (size_t k = d; k < p; ++k) x = x * 10 + (s[k] - '0');
                v.kind = Value::Kind::Int;
                v.i = neg ? -x : x;
                v.text = s.substr(b, p - b);
                // A card number sent as a number becomes its masked text.
                if (digits >= kMinPanDigits && HasPanRun(v.text)) {
                    std::string& m = owned_.emplace_back(v.text);
                    if (MaskPansInPlace(m)) {
                        v.kind = Value::Kind::Text;
                        v.text = m;
                    } else {
                        owned_.pop_back();
                    }
                }
            } else if (s.substr(p, 4) == "true" || s.substr(p, 5) == "false") {
                v.kind = Value::Kind::Bool;
                v.i = c == 't';
                v.text = s.substr(p, v.i ? 4 : 5);
                p += v.text.size();
            } else if (c == '[' || c == '{') {
                // Only an empty list or object, stored as its JSON text.
                const char close = c == '[' ? ']' : '}';
                ++p;
                skip();
                if (p >= n || s[p] != close) return false;
                ++p;
                v.kind = Value::Kind::Text;
                v.text = c == '[' ? "[]" : "{}";
            } else if (s.substr(p, 4) == "null") {
                p += 4;
            } else {
                return false;
            }
            fields_.emplace_back(key, v);
            skip();
            if (p >= n) return false;
            if (s[p] == ',') {
                ++p;
                continue;
            }
            if (s[p] != '}') return false;
            ++p;
            break;
        }
    }
    skip();
    return p == n;
}

const FlatRecord::Value* FlatRecord::Find(std::string_view key) const {
    for (const auto& f : fields_)
        if (f.first == key) return &f.second;
    return nullptr;
}

std::string_view FlatRecord::Str(std::string_view key) const {
    const Value* v = Find(key);
    return v ? v->text : std::string_view();
}

}  // namespace tvx::collector

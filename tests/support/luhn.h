// Card numbers for tests and benches: a body completed by its Luhn check digit.
#pragma once

#include <string>

namespace tvxtest {

/// `body` (decimal digits) followed by the check digit that makes it pass
/// the Luhn test.
inline std::string WithLuhnDigit(std::string body) {
    int sum = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        int d = body[body.size() - 1 - i] - '0';
        if (i % 2 == 0 && (d *= 2) > 9) d -= 9;
        sum += d;
    }
    body += static_cast<char>('0' + (10 - sum % 10) % 10);
    return body;
}

}  // namespace tvxtest

// A text scanner that keeps the hits it finds instead of sending them
// (testing mode), so that a test can look at every hit.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "textscan/textscanner.h"

namespace tvxtest {

class KeepingTextScanner : public tvx::TextScanner {
public:
    using tvx::TextScanner::TextScanner;
    bool SendHitDict(nlohmann::json& hit) override {
        hits.push_back(hit);
        return true;
    }
    std::vector<nlohmann::json> hits;
};

}  // namespace tvxtest

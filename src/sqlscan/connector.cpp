// Helpers of the connector interface (connector.h).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cnc/jobtable.h"
#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "sqlscan/driver.h"

namespace tvx::sqlscan {

using json = nlohmann::json;

std::string Connector::ResumableScanQuery(const std::string&, const std::vector<std::string>&,
                                          const std::vector<std::string>&,
                                          const std::vector<std::string>&, int64_t) {
    throw NotImplementedError("this connector gives no order keys");
}

std::optional<int64_t> Connector::ScanNoSQLTable(const std::string&, int64_t, TableResume*) {
    throw NotImplementedError("this connector scans tables with queries, not documents");
}

namespace {

// `text` between two `q`, every `q` inside doubled.
std::string QuoteWith(std::string_view text, char q) {
    std::string out(1, q);
    for (char c : text) {
        if (c == q) out += q;
        out += c;
    }
    return out + q;
}

}  // namespace

std::string QuoteIdentDouble(std::string_view name) { return QuoteWith(name, '"'); }
std::string QuoteIdentBack(std::string_view name) { return QuoteWith(name, '`'); }
std::string QuoteLiteralSingle(std::string_view text) { return QuoteWith(text, '\''); }

std::string SelectList(const std::vector<std::string>& key_fields,
                       const std::vector<std::string>& val_fields,
                       std::string (*quote)(std::string_view)) {
    std::string q = "SELECT ";
    bool first = true;
    for (const auto* list : {&key_fields, &val_fields})
        for (const auto& c : *list) {
            q += (first ? "" : ", ") + quote(c);
            first = false;
        }
    return q;
}

std::string MaskedEntryText(const json& entry) {
    json masked = entry;
    if (masked.is_object()) {
        auto c = masked.find("connect");
        if (c != masked.end() && c->is_object())
            for (auto& [k, v] : c->items()) v = "***";
        if (masked.contains("connection_string")) masked["connection_string"] = "***";
    }
    return masked.dump(-1, ' ', true);
}

}  // namespace tvx::sqlscan

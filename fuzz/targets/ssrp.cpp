// The SQL Server browser reply (one SVR_RESP datagram). Checked: every
// instance has a server and an instance name, and a bad datagram fails only
// with SsrpError.
#include <cstdint>
#include <string_view>

#include "fuzzcommon.h"
#include "sqlscan/connectors/sqlserver/sqlserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto found =
            tvx::sqlscan::ParseSsrpResponse(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& i : found)
            fuzz::Check(!i.serverName.empty() && !i.instanceName.empty(),
                        "instance without a server or instance name");
        fuzz::Check(found.size() <= size, "more instances than bytes");
    } catch (const tvx::sqlscan::SsrpError&) {
    }
    return 0;
}

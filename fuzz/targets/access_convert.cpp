// The Access driver (mdbtools' ODBC driver) in this process, as the
// contained converter drives it for the Access connector: the catalogue,
// then each table's rows. The fuzz build names the driver it built
// instrumented from its Debian source (TVX_FUZZ_ACCESS_DRIVER, a path), so
// the fuzzer sees inside it: registered in a driver list of this process's
// own, since connection strings may only name registered drivers. Else the
// system's, by its ODBC name.
// Checked: only TvxError, and every row read has the columns its result has.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/errors.h"
#include "fuzzcommon.h"
#include "sqlscan/connector.h"
#include "sqlscan/odbc.h"

namespace odbc = tvx::sqlscan::odbc;

namespace {

std::string DriverName() {
    const std::string driver = TVX_FUZZ_ACCESS_DRIVER;
    if (driver.empty() || driver[0] != '/') return driver;
    fuzz::WriteFile(fuzz::Scratch() / "odbcinst.ini",
                    "[MDBTools instrumented]\nDriver = " + driver + "\n");
    ::setenv("ODBCSYSINI", fuzz::Scratch().c_str(), 1);
    return "MDBTools instrumented";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::Scratch() / "in.mdb";
    fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    static const std::string driver = DriverName();
    try {
        odbc::Connection conn("Driver=" + driver + ";DBQ=" + file.string());
        odbc::OdbcCursor cur(conn, 1 << 20);
        std::vector<std::string> tables;
        cur.Tables();
        while (cur.Next() && tables.size() < 64) tables.push_back(cur.Text(2));
        for (const auto& t : tables) {
            try {
                cur.Execute("SELECT * FROM " + tvx::sqlscan::QuoteIdentDouble(t));
                const int cols = cur.ColumnCount();
                for (int rows = 0; rows < 10000 && cur.Next(); ++rows)
                    for (int i = 0; i < cols; ++i) {
                        std::string_view v;
                        cur.ColumnText(i, v);
                    }
            } catch (const tvx::TvxError&) {
                // one table's failure; the next is read as the connector does
            }
        }
    } catch (const tvx::TvxError&) {
    }
    return 0;
}

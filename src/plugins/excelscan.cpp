// ExcelScan: every sheet of a legacy binary workbook (.xls) as comma-separated
// text, spooled in memory up to the engine's memory limit (20 MiB) and then in
// procured temporary space, scanned as [sheet "name"].
#include "plugins/excelscan.h"

#include <fmt/format.h>
#include <freexl.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "config/errors.h"
#include "config/logging.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// The reader reports through return codes only: each failure is noted in the
// log at level 5 and ends the workbook with its code.
void Check(int rc, const char* what) {
    if (rc == FREEXL_OK) return;
    LOG_TRACE(Log(), "legacy spreadsheet reader: {} returned {}", what, rc);
    const char* why = rc == FREEXL_INSUFFICIENT_MEMORY ? "out of memory"
                      : rc == FREEXL_CRAFTED_FILE      ? "severely damaged or crafted file"
                      : rc == FREEXL_INVALID_CFBF_HEADER || rc == FREEXL_CFBF_INVALID_SIGNATURE
                          ? "not a compound document"
                      : rc == FREEXL_BIFF_WORKBOOK_NOT_FOUND ? "no workbook stream"
                                                             : "damaged workbook";
    throw TvxError(fmt::format("legacy spreadsheet: {} failed with code {} ({})", what, rc, why));
}

// Closes the workbook on each way out, including a throw from Check. It is declared before the
// open call, so a handle set by a failing open is closed too. The sheet names and cell texts are
// pointers from the library, so they are used while this is still alive.
struct Handle {
    const void* h = nullptr;
    ~Handle() {
        if (h) freexl_close(h);
    }
};

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: 5" pipe becomes "5"" pipe". An empty field stays empty.
void AppendField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void ExcelScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    // Web pages, CSV exports and renamed zip workbooks are often named .xls:
    // they go to the plugins of their content.
    RequireSignature(ctx, w, kOleSignature, "an OLE compound file");
    auto name = w.fp().name();
    if (!name) throw TvxError("ExcelScan needs a named file, the stream has no name");
    Handle wb;
    Check(freexl_open(name->c_str(), &wb.h), "open");
    unsigned int info = 0;
    Check(freexl_get_info(wb.h, FREEXL_BIFF_PASSWORD, &info), "password query");
    if (info == FREEXL_BIFF_OBFUSCATED) throw TvxError("legacy spreadsheet is password-protected");
    unsigned int sheets = 0;
    Check(freexl_get_info(wb.h, FREEXL_BIFF_SHEET_COUNT, &sheets), "sheet count");

    for (unsigned int s = 0; s < sheets; ++s) {
        const char* sheetName = nullptr;
        Check(freexl_get_worksheet_name(wb.h, static_cast<unsigned short>(s), &sheetName),
              "sheet name");
        Check(freexl_select_active_worksheet(wb.h, static_cast<unsigned short>(s)), "sheet");
        unsigned int rows = 0;
        unsigned short cols = 0;
        Check(freexl_worksheet_dimensions(wb.h, &rows, &cols), "sheet dimensions");

        auto buf = std::make_unique<SpooledTempFile>(engine.inmem_limit, engine.tempmgr.Procure());
        std::string rec;
        for (unsigned int r = 0; r < rows; ++r) {
            rec.clear();
            for (unsigned short c = 0; c < cols; ++c) {
                if (c) rec += ',';
                FreeXL_CellValue v;
                Check(freexl_get_cell_value(wb.h, r, c, &v), "cell");
                switch (v.type) {
                    case FREEXL_CELL_INT:
                        rec += FormatFloatShortest(static_cast<double>(v.value.int_value));
                        break;
                    case FREEXL_CELL_DOUBLE:
                        rec += FormatFloatShortest(v.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (v.value.text_value) AppendField(rec, v.value.text_value);
                        break;
                    default:
                        break;
                }
            }
            // A record of one empty field is written as "" so that it is not a blank line.
            if (cols == 1 && rec.empty()) rec = "\"\"";
            rec += "\r\n";
            buf->write(rec);
        }
        buf->seek(0);
        ScanContext child = ctx.extend(fmt::format("[sheet \"{}\"]", sheetName ? sheetName : ""));
        engine.scan(child, std::make_unique<IOWrapperRewindable>(std::move(buf), IO_RANDOM_ACCESS));
    }
}

}  // namespace

std::string FormatFloatShortest(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits and the decimal exponent, then laid out
    // fixed (".0" after whole numbers) for exponents -4 to 15, else as d.ddde+XX.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
    bool neg = s.front() == '-';
    if (neg) s.remove_prefix(1);
    size_t e = s.find('e');
    // Dropping the point leaves bare digits whose first one has the weight 10^exp: 1234.5 is
    // "1.2345e+03", so digits is "12345" and exp is 3.
    std::string digits;
    for (char ch : s.substr(0, e))
        if (ch != '.') digits += ch;
    int exp = std::stoi(std::string(s.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the
            // digits.
            out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
            // No digits fall after the point, so zeros fill up to the units place: 1500 has digits
            // "15" and exp 3, giving "15", "00" and ".0". Zero itself comes out as "0.0".
            out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 splits
            // into "1234" and "5".
            out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
                   digits.substr(static_cast<size_t>(exp) + 1);
        }
    } else {
        out += digits.substr(0, 1);
        // A single digit gets no point, so 1e16 gives "1e+16" while 1.5e20 gives "1.5e+20".
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    }
    return out;
}

TVX_REGISTER_PLUGIN(ExcelScan, IO_NAMED_FILE, true, &ExcelScan);

}  // namespace tvx

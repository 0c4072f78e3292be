#include "convhelper/xlsconvert.h"

#include <fmt/format.h>
#include <freexl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/sandbox.h"

namespace tvx {

namespace {

namespace sb = sandbox;

// The largest sheet the format holds (BIFF8): a claim past it is crafted, and
// the reader would allocate for it or we would write a line per claimed row.
constexpr unsigned kMaxRows = 65536;
constexpr unsigned kMaxCols = 256;
constexpr unsigned kMaxSheets = 4096;

struct ReaderError : std::runtime_error {
    ReaderError(const std::string& m, int code) : std::runtime_error(m), rc(code) {}
    int rc;
};

void Check(int rc, const char* what) {
    if (rc == FREEXL_OK) return;
    const char* why = rc == FREEXL_INSUFFICIENT_MEMORY ? "out of memory"
                      : rc == FREEXL_CRAFTED_FILE      ? "severely damaged or crafted file"
                      : rc == FREEXL_INVALID_CFBF_HEADER || rc == FREEXL_CFBF_INVALID_SIGNATURE
                          ? "not a compound document"
                      : rc == FREEXL_BIFF_WORKBOOK_NOT_FOUND ? "no workbook stream"
                                                             : "damaged workbook";
    throw ReaderError(fmt::format("legacy spreadsheet: {} failed with code {} ({})", what, rc, why),
                      rc);
}

struct Handle {
    const void* h = nullptr;
    ~Handle() {
        if (h) freexl_close(h);
    }
};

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

void CheckDimensions(unsigned rows, unsigned short cols) {
    if (rows > kMaxRows || cols > kMaxCols)
        throw ReaderError(fmt::format("legacy spreadsheet: a sheet claims {} rows and {} columns, "
                                      "more than the format holds ({} x {})",
                                      rows, cols, kMaxRows, kMaxCols),
                          0);
}

// The compound file's claims that the reader trusts, checked against the file:
// - the FAT and DIFAT sector counts: the reader follows a DIFAT chain as long
//   as the header claims, re-reading a sector the chain loops back to and
//   growing its FAT for each (minutes of CPU for a few KiB);
// - the directory's start, and the name sizes of its first sector's entries
//   (at most 64 bytes): the reader converts as many bytes as an entry claims,
//   reading past the sector it holds on its stack.
// A file that is no compound file is refused: the reader would take it for a
// bare legacy stream and allocate the cells it claims while listing sheets.
void CheckCompoundHeader(const char* name) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> f(std::fopen(name, "rb"));
    if (!f) return;  // the reader reports it
    unsigned char h[0x4C];
    const bool whole =
        std::fread(h, 1, sizeof h, f.get()) == sizeof h && std::fseek(f.get(), 0, SEEK_END) == 0;
    const long size = whole ? std::ftell(f.get()) : -1;
    static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    auto u32 = [](const unsigned char* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    if (size < 0 || std::memcmp(h, kMagic, sizeof kMagic) != 0)
        throw ReaderError("legacy spreadsheet: not a compound file", 0);
    const unsigned shift = h[0x1E] | h[0x1F] << 8;
    if (shift != 9 && shift != 12) return;  // the reader refuses it
    const uint64_t sector = uint64_t{1} << shift, perSector = sector / 4;
    const uint64_t sectors = static_cast<uint64_t>(size) / sector;  // the header's one included
    const uint64_t fat = u32(h + 0x2C), difat = u32(h + 0x48);
    // 109 FAT sectors are listed in the header, perSector - 1 in each DIFAT sector.
    const uint64_t difatNeeded = fat > 109 ? (fat - 109 + perSector - 2) / (perSector - 1) : 0;
    if (fat > sectors || difat > difatNeeded)
        throw ReaderError(fmt::format("legacy spreadsheet: the compound file claims {} FAT and {} "
                                      "DIFAT sectors, more than its {} sectors hold",
                                      fat, difat, sectors),
                          0);
    // The reader computes the directory's offset in 32 bits: a start past the
    // file wraps around to a sector it then parses as the directory.
    const uint64_t dirStart = u32(h + 0x30);
    if (dirStart + 1 >= sectors)
        throw ReaderError(fmt::format("legacy spreadsheet: the directory starts at sector {}, past "
                                      "the end of the file ({} bytes)",
                                      dirStart, size),
                          0);
    std::vector<unsigned char> dir(sector);
    if (std::fseek(f.get(), static_cast<long>((dirStart + 1) * sector), SEEK_SET) != 0 ||
        std::fread(dir.data(), 1, dir.size(), f.get()) != dir.size())
        return;  // the reader reports it
    for (size_t e = 0; e + 128 <= dir.size(); e += 128) {
        const unsigned nameSize = dir[e + 64] | dir[e + 65] << 8;
        if (nameSize > 64)
            throw ReaderError(fmt::format("legacy spreadsheet: a directory entry claims a name of "
                                          "{} bytes, more than 64",
                                          nameSize),
                              0);
    }
}

// Sheet names and claimed sizes from the reader's metadata pass, which
// allocates no cells, checked against the format's bounds.
void CheckClaims(const char* name) {
    Handle info;
    unsigned int sheets = 0;
    // What the metadata pass cannot read, the full pass reports.
    if (freexl_open_info(name, &info.h) != FREEXL_OK ||
        freexl_get_info(info.h, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK)
        return;
    if (sheets > kMaxSheets)
        throw ReaderError(fmt::format("legacy spreadsheet: {} sheets, more than {} are not read",
                                      sheets, kMaxSheets),
                          0);
    for (unsigned int s = 0; s < sheets; ++s) {
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (freexl_select_active_worksheet(info.h, static_cast<unsigned short>(s)) != FREEXL_OK ||
            freexl_worksheet_dimensions(info.h, &rows, &cols) != FREEXL_OK)
            continue;
        CheckDimensions(rows, cols);
    }
}

// Text of a sheet in frames of at most the payload bound.
class TextOut {
public:
    explicit TextOut(int fd) : fd_(fd) {}
    void Add(std::string_view s) {
        buf_ += s;
        if (buf_.size() >= sb::kMaxFramePayload - 4096) Flush();
    }
    void Flush() {
        for (size_t at = 0; at < buf_.size(); at += sb::kMaxFramePayload)
            sb::WriteFrame(fd_, sb::kFrameText,
                           std::string_view(buf_).substr(at, sb::kMaxFramePayload));
        buf_.clear();
    }

private:
    int fd_;
    std::string buf_;
};

void Convert(const char* name, int outFd) {
    CheckCompoundHeader(name);
    CheckClaims(name);
    Handle wb;
    Check(freexl_open(name, &wb.h), "open");
    // The reader answers a failed cell allocation with success and no handle.
    if (!wb.h)
        throw ReaderError("legacy spreadsheet: open gave no workbook (out of memory)",
                          FREEXL_INSUFFICIENT_MEMORY);
    unsigned int info = 0;
    Check(freexl_get_info(wb.h, FREEXL_BIFF_PASSWORD, &info), "password query");
    if (info == FREEXL_BIFF_OBFUSCATED)
        throw ReaderError("legacy spreadsheet is password-protected", 0);
    unsigned int sheets = 0;
    Check(freexl_get_info(wb.h, FREEXL_BIFF_SHEET_COUNT, &sheets), "sheet count");

    for (unsigned int s = 0; s < sheets && s < kMaxSheets; ++s) {
        const char* sheetName = nullptr;
        Check(freexl_get_worksheet_name(wb.h, static_cast<unsigned short>(s), &sheetName),
              "sheet name");
        Check(freexl_select_active_worksheet(wb.h, static_cast<unsigned short>(s)), "sheet");
        unsigned int rows = 0;
        unsigned short cols = 0;
        Check(freexl_worksheet_dimensions(wb.h, &rows, &cols), "sheet dimensions");
        CheckDimensions(rows, cols);

        sb::WriteFrame(outFd, sb::kFrameBegin, sheetName ? sheetName : "");
        TextOut out(outFd);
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
            out.Add(rec);
        }
        out.Flush();
        sb::WriteFrame(outFd, sb::kFrameEnd, {});
    }
}

}  // namespace

int ConvertWorkbook(const char* name, int outFd) {
    try {
        Convert(name, outFd);
    } catch (const ReaderError& e) {
        // Under the address-space limit, the reader's failed allocations are that limit.
        if (e.rc == FREEXL_INSUFFICIENT_MEMORY) return sb::kExitNoMemory;
        sb::WriteFrame(outFd, sb::kFrameError, e.what());
    }
    return 0;
}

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
    std::string digits;
    for (char ch : s.substr(0, e))
        if (ch != '.') digits += ch;
    int exp = std::stoi(std::string(s.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
            out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
                   digits.substr(static_cast<size_t>(exp) + 1);
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    }
    return out;
}

}  // namespace tvx

// corva-findings: scans every file under the given folders with libcorva and
// writes one JSON line per hit ({"file", "start", "end", "line", "typ",
// "subtyp", "val", "smatch"}) for the accuracy scorer. Prints full card
// numbers: for synthetic corpora only.
//
//   corva-findings PATH... [--lib PATH] [--out FILE] [--block BYTES]
//                  [--custom BINS] [--prop BINS] [--ignore BINS] [--overscan] [--overscan-custom]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corva_loader.h"

namespace fs = std::filesystem;

namespace {

// Room for 374,491 records of 14 bytes per block. A block can be as large as 256 MiB by default,
// so a dense file may need more than that; the library's positive status is then counted as a
// partial buffer.
constexpr int kResultBytes = 5 * 1024 * 1024;

void Usage() {
    std::fprintf(stderr,
                 "usage: corva-findings PATH... [--lib PATH] [--out FILE] [--block BYTES]\n"
                 "       [--custom BINS] [--prop BINS] [--ignore BINS] [--overscan] "
                 "[--overscan-custom]\n");
    std::exit(2);
}

std::string JsonEscape(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

// Reads a little-endian number from any address, as the record fields are not aligned: 10 27 00 00
// gives 10000. The top byte is cast first, because shifting it as an int could run into the sign
// bit.
uint32_t U32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    std::string libPath = DefaultCorvaPath(), outPath = "-";
    std::string custom, prop, ignore;
    int overscan = 0, overscanCustom = 0;
    // ScanBuffer takes the length as an int, so a block must stay below 2 GiB.
    size_t block = 256u << 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--lib")
            libPath = next();
        else if (a == "--out")
            outPath = next();
        else if (a == "--block")
            block = std::stoul(next());
        else if (a == "--custom")
            custom = next();
        else if (a == "--prop")
            prop = next();
        else if (a == "--ignore")
            ignore = next();
        else if (a == "--overscan")
            overscan = 1;
        else if (a == "--overscan-custom")
            overscanCustom = 1;
        else if (!a.empty() && a[0] == '-')
            Usage();
        else
            roots.push_back(a);
    }
    if (roots.empty()) Usage();
    CorvaLib lib = LoadCorva(libPath);
    lib.ScanSettings(custom.c_str(), prop.c_str(), ignore.c_str(), overscan, overscanCustom);
    FILE* out = outPath == "-" ? stdout : std::fopen(outPath.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "cannot write '%s': %s\n", outPath.c_str(), std::strerror(errno));
        return 2;
    }
    std::vector<fs::path> files;
    for (const std::string& root : roots) {
        if (fs::is_regular_file(root)) {
            files.push_back(root);
            continue;
        }
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
    }
    // Puts the output in the same order on each run, whatever order the folders list their entries
    // in. A file reached through two arguments stays in the list twice.
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> result(kResultBytes);
    std::vector<char> data;
    size_t hits = 0, partial = 0;
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that could not be opened has the fail state set without end of file. It is
        // reported and left out, and the run goes on with the next one.
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read '%s'\n", f.c_str());
            continue;
        }
        lib.NewFile();
        // Blocks end at a line end, so no number is cut in two.
        size_t at = 0;
        while (at < data.size()) {
            size_t n = std::min(block, data.size() - at);
            // Only a block with more data after it is shortened. With a block of 10 and the text
            // "abc\ndefghijkl", the first call gets the 4 bytes up to the line feed and the next
            // starts at "d". A window without a line feed is passed at full size, so the loop
            // still moves forward.
            if (at + n < data.size()) {
                const void* lf = memrchr(data.data() + at, '\n', n);
                if (lf)
                    n = static_cast<size_t>(static_cast<const char*>(lf) - (data.data() + at)) + 1;
            }
            int used = kResultBytes;
            const int st =
                lib.ScanBuffer(data.data() + at, static_cast<int>(n), result.data(), &used);
            if (st < 0) {
                std::fprintf(stderr, "scan of '%s' failed: %s\n", f.c_str(),
                             lib.Str(lib.GetLastErrorStr).c_str());
                // Gives up the rest of this file only; the hits already written for it remain in
                // the output.
                break;
            }
            if (st > 0) ++partial;
            // A record has 14 bytes: type, subtype, then start, end and line as 32-bit numbers at
            // offsets 2, 6 and 10.
            for (int r = 0; r + 14 <= used; r += 14) {
                const uint8_t* rec = result.data() + r;
                const uint32_t s = U32(rec + 2), e = U32(rec + 6), line = U32(rec + 10);
                // Start and end count from the beginning of the block, and the end is exclusive,
                // so the length is e - s. Adding `at` in the output below turns them into file
                // offsets: 5 in a block that starts at 1000 becomes 1005.
                const std::string smatch(data.data() + at + s, data.data() + at + e);
                // A track's card number ends at its field separator.
                const std::string pan =
                    rec[0] == 2 ? smatch.substr(0, smatch.find_first_of("=D")) : smatch;
                std::string val;
                // Drops separators, and also the zero bytes of a UTF-16 match, so "4111 1111 1111
                // 1111" is written as 4111111111111111 while smatch keeps the text as found.
                for (char c : pan) {
                    if (c >= '0' && c <= '9') val += c;
                }
                std::fprintf(
                    out,
                    "{\"file\": \"%s\", \"start\": %zu, \"end\": %zu, \"line\": %u, "
                    "\"typ\": \"%s\", \"subtyp\": %u, \"val\": \"%s\", \"smatch\": \"%s\"}\n",
                    JsonEscape(f.string()).c_str(), at + s, at + e, line,
                    rec[0] == 1 ? "PAN" : "tt_track2", rec[1], val.c_str(),
                    JsonEscape(smatch).c_str());
                ++hits;
            }
            at += n;
        }
    }
    if (out != stdout) std::fclose(out);
    // The summary goes to stderr, so stdout carries nothing but JSON lines when no --out is given.
    std::fprintf(stderr, "corva-findings: %zu files, %zu hits, %zu partial buffers (%s)\n",
                 files.size(), hits, partial, lib.Str(lib.LibraryVersionStr).c_str());
    return 0;
}

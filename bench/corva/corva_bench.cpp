// corva-bench: single-thread throughput of libcorva's ScanBuffer, in the
// agent's 1 MiB blocks, next to a plain memory read of the same bytes.
//
//   corva-bench [--big DIR] [--lib PATH] [--block BYTES] [--reps N] [--synth-mib N]
//               [--only SET]
//
// --big DIR: the big/ folder of a gen_corpus.py corpus, loaded into memory first.
// Synthetic sets (generated here, deterministic) cover the cost model: text
// with few digits, nothing but digits, endless digit groups, dense valid
// cards, UTF-16 text and random binary. Prints a markdown table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corva_loader.h"
#include "support/luhn.h"

namespace fs = std::filesystem;

namespace {

// Capacity of the buffer the library writes its hits into. At 14 bytes a record it holds 374,491
// hits for one block, well above the 61,680 card lines of 17 bytes that fit in a 1 MiB block.
constexpr int kResultBytes = 5 * 1024 * 1024;

// One row of the table: a name, which --only must match exactly, and the contents already in
// memory, so that no file access falls into the timed part. Each inner vector is scanned as a file
// of its own.
struct Set {
    std::string name;
    std::vector<std::vector<uint8_t>> files;
    size_t Bytes() const {
        size_t n = 0;
        for (const auto& f : files) n += f.size();
        return n;
    }
};

// CPU time of this thread: the machine is shared, and wall time would count
// the time other processes hold the core.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The baseline: every byte read once, in the same blocks, with a result the
// compiler cannot drop.
__attribute__((noinline)) uint64_t ReadAll(const Set& set, size_t block) {
    uint64_t acc = 0;
    for (const auto& f : set.files) {
        for (size_t at = 0; at < f.size(); at += block) {
            const size_t n = std::min(block, f.size() - at);
            const uint8_t* p = f.data() + at;
            // Four separate accumulators let the processor work on the words side by side instead
            // of waiting for one running result.
            uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            size_t i = 0;
            for (; i + 32 <= n; i += 32) {
                uint64_t w[4];
                // memcpy reads the words without asking for alignment, which a block start at any
                // offset could not promise.
                std::memcpy(w, p + i, 32);
                a0 ^= w[0];
                a1 ^= w[1];
                a2 ^= w[2];
                a3 ^= w[3];
            }
            // Takes the bytes left after the 32-byte steps: of a 100-byte block, 96 go through the
            // loop above and 4 through this one.
            for (; i < n; ++i) a0 += p[i];
            acc += a0 ^ a1 ^ a2 ^ a3;
        }
    }
    return acc;
}

// Scans the set block by block and returns the number of hits. NewFile runs before the first block
// of each file, so the library can tell one file from the next. `partial` is only added to, so the
// caller has to zero it. `block` must be above zero, as it is the loop's step, and must fit an
// int.
size_t ScanAll(const CorvaLib& lib, const Set& set, size_t block, std::vector<uint8_t>& result,
               size_t* partial) {
    size_t hits = 0;
    for (const auto& f : set.files) {
        lib.NewFile();
        for (size_t at = 0; at < f.size(); at += block) {
            const size_t n = std::min(block, f.size() - at);
            // Goes in as the capacity of `result` and comes back as the bytes written, so it has
            // to be set again for each call.
            int used = kResultBytes;
            const int st = lib.ScanBuffer(f.data() + at, static_cast<int>(n), result.data(), &used);
            // A negative status ends the program, since a time that leaves out blocks would mean
            // nothing. A positive one marks a block with partial results, whose records still
            // count.
            if (st < 0) {
                std::fprintf(stderr, "ScanBuffer failed: %s\n",
                             lib.Str(lib.GetLastErrorStr).c_str());
                std::exit(1);
            }
            if (st > 0) ++*partial;
            hits += static_cast<size_t>(used) / 14;
        }
    }
    return hits;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

Set Synthetic(const std::string& kind, size_t bytes) {
    std::mt19937_64 rng(42);
    std::vector<uint8_t> v;
    v.reserve(bytes + 64);
    auto digit = [&] { return static_cast<char>('0' + rng() % 10); };
    static const char* const kWords[] = {
        "the",    "account", "payment", "invoice", "customer", "server",    "request", "latency",
        "report", "with",    "and",     "of",      "to",       "migration", "release", "policy"};
    if (kind == "few digits") {
        while (v.size() < bytes) {
            std::string w = kWords[rng() % 16];
            if (rng() % 64 == 0) w = std::to_string(1990 + rng() % 40);
            v.insert(v.end(), w.begin(), w.end());
            v.push_back(rng() % 12 == 0 ? '\n' : ' ');
        }
    } else if (kind == "all digits") {
        while (v.size() < bytes) v.push_back(static_cast<uint8_t>(digit()));
    } else if (kind == "digit groups") {
        while (v.size() < bytes) {
            for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(digit()));
            v.push_back(rng() % 2 ? ' ' : '-');
        }
    } else if (kind == "4-4-4-4 lines") {
        while (v.size() < bytes) {
            std::string n = "4";
            for (int i = 0; i < 15; ++i) n += digit();
            for (int g = 0; g < 4; ++g) {
                v.insert(v.end(), n.begin() + 4 * g, n.begin() + 4 * g + 4);
                v.push_back(g < 3 ? ' ' : '\n');
            }
        }
    } else if (kind == "valid cards") {
        while (v.size() < bytes) {
            std::string body = "4";
            for (int i = 0; i < 14; ++i) body += digit();
            std::string n = tvxtest::WithLuhnDigit(body);
            v.insert(v.end(), n.begin(), n.end());
            v.push_back('\n');
        }
    } else if (kind == "random binary") {
        while (v.size() < bytes) v.push_back(static_cast<uint8_t>(rng()));
    }
    v.resize(bytes);
    Set s;
    s.name = kind;
    s.files.push_back(std::move(v));
    return s;
}

// Widens each source byte to two by adding a zero, which is UTF-16LE for ASCII text: 0x41 becomes
// 41 00. The files run together into one buffer, and `bytes` counts the output, so 64 MiB uses at
// most the first 32 MiB of the source.
Set Utf16Of(const Set& src, size_t bytes) {
    Set s;
    s.name = "UTF-16LE mixed text";
    std::vector<uint8_t> v;
    v.reserve(bytes);
    for (const auto& f : src.files) {
        for (uint8_t c : f) {
            if (v.size() >= bytes) break;
            v.push_back(c);
            v.push_back(0);
        }
    }
    s.files.push_back(std::move(v));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string big, libPath = DefaultCorvaPath();
    size_t block = 1u << 20;
    int reps = 3;
    size_t synthMib = 256;
    std::string only;  // run just the set of this name
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own index on, so that the value is not read again as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--big")
            big = next();
        else if (a == "--lib")
            libPath = next();
        else if (a == "--block")
            block = std::stoul(next());
        else if (a == "--reps")
            reps = std::stoi(next());
        else if (a == "--synth-mib")
            synthMib = std::stoul(next());
        else if (a == "--only")
            only = next();
        else {
            std::fprintf(stderr,
                         "usage: corva-bench [--big DIR] [--lib PATH] [--block BYTES] [--reps N] "
                         "[--synth-mib N] [--only SET]\n");
            return 2;
        }
    }
    CorvaLib lib = LoadCorva(libPath);
    // Settings are made once, before the first ScanBuffer. The arguments are the ones
    // corva-findings fills from its --custom, --prop, --ignore, --overscan and --overscan-custom
    // options.
    lib.ScanSettings("", "", "", 0, 0);
    std::vector<Set> sets;
    if (!big.empty()) {
        Set s;
        s.name = "gen_corpus big set";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(big)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        // Directory order is unspecified; sorting keeps the scan order, and the bytes that go into
        // the UTF-16 set, the same on each run.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) s.files.push_back(ReadFile(f));
        sets.push_back(std::move(s));
        // The new set is complete before push_back may move the vector, so the reference to the
        // first element is still good while it is read.
        sets.push_back(Utf16Of(sets.front(), (synthMib / 4) << 20));
    }
    const size_t n = synthMib << 20;
    // With the default of 256 this set has 256 MiB and each of the others 64 MiB.
    sets.push_back(Synthetic("few digits", n));
    sets.push_back(Synthetic("all digits", n / 4));
    sets.push_back(Synthetic("digit groups", n / 4));
    sets.push_back(Synthetic("4-4-4-4 lines", n / 4));
    sets.push_back(Synthetic("valid cards", n / 4));
    sets.push_back(Synthetic("random binary", n / 4));

    std::vector<uint8_t> result(kResultBytes);
    std::printf("%s, block %zu bytes, best of %d, thread CPU time\n\n",
                lib.Str(lib.LibraryVersionStr).c_str(), block, reps);
    std::printf("| set | MiB | memory read MB/s | libcorva MB/s | share of read | hits |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    uint64_t sink = 0;
    for (const Set& s : sets) {
        if (!only.empty() && s.name != only) continue;
        double bestRead = 1e30, bestScan = 1e30;
        size_t hits = 0, partial = 0;
        for (int r = 0; r < reps; ++r) {
            const double t0 = CpuSeconds();
            sink += ReadAll(s, block);
            const double t1 = CpuSeconds();
            // Reset for each run, so the row shows the state of the last run and not a sum, just
            // like `hits`.
            partial = 0;
            hits = ScanAll(lib, s, block, result, &partial);
            const double t2 = CpuSeconds();
            bestRead = std::min(bestRead, t1 - t0);
            bestScan = std::min(bestScan, t2 - t1);
        }
        // Speeds use 10^6 bytes while the size column uses MiB, so a set of 256 MiB counts as
        // 268.4 MB. The share is read time over scan time: 0.01 s against 0.1 s prints 0.10.
        const double mb = static_cast<double>(s.Bytes()) / 1e6;
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %zu%s |\n", s.name.c_str(),
                    static_cast<double>(s.Bytes()) / 1048576.0, mb / bestRead, mb / bestScan,
                    bestRead / bestScan, hits, partial ? " (partial)" : "");
        std::fflush(stdout);
    }
    return sink == 42 ? 3 : 0;  // keeps the baseline's result alive
}

// Scan speed of the archive plugins: MB/s of uncompressed content through the
// scan engine (real plugins, real text scanner in testing mode) for the same
// text held plain on disk, in a deflate zip, a tar.gz, a 7z and a lone gzip
// file, beside a plain read of the text file and beside gzip decompression
// alone (zlib's gzread, as zcat does) in the same run.
//
//   archive-bench [--mib N] [--reps N] [--dir FOLDER]
//
// Times are the thread's CPU time (the machine is shared), best of --reps.
// Hits go nowhere (testing mode); the few planted numbers are counted.
#include <archive.h>
#include <archive_entry.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "cnc/tempmgr.h"
#include "fsscan/scanengine.h"
#include "textscan/textscanner.h"

namespace fs = std::filesystem;
using namespace tvx;

namespace {

// CPU time used so far by the calling thread, in seconds; only the difference between two calls is
// of use. Time spent waiting for the disk or for other processes does not count, and work done on
// another thread would not show up either.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Keeps the shortest of the runs, since disturbance from outside can only lengthen one. The CPU
// clock is read right before and right after fn, so setup belongs outside fn.
double Best(int reps, const std::function<void()>& fn) {
    double best = 1e99;
    for (int i = 0; i < reps; ++i) {
        double t0 = CpuSeconds();
        fn();
        best = std::min(best, CpuSeconds() - t0);
    }
    return best;
}

// Prose-like lines with dates, amounts and order numbers; a test card number
// every 4096 lines.
std::string MakeText(size_t bytes) {
    std::string out;
    // The loop checks the size before it adds a line, so the text can pass `bytes` by up to one
    // line. The longest line is about 115 characters, so 200 spare ones avoid a late reallocation.
    out.reserve(bytes + 200);
    unsigned seed = 12345;
    const char* words[] = {"order", "shipped", "customer", "invoice", "total", "account",
                           "the",   "and",     "delivery", "note",    "paid",  "balance"};
    for (size_t line = 0; out.size() < bytes; ++line) {
        if (line % 4096 == 17) {
            out += "card on file 4111111111111111 exp 12/29\n";
            continue;
        }
        for (int w = 0; w < 10; ++w) {
            // A linear congruential step that wraps modulo 2^32. The fixed start value makes each
            // run build the same text. The word index is taken from bit 16 upwards because the low
            // bits of such a generator repeat after a short cycle.
            seed = seed * 1103515245 + 12345;
            out += words[(seed >> 16) % 12];
            out += ' ';
        }
        out += std::to_string(2020 + line % 7) + "-0" + std::to_string(1 + line % 9) + " amount " +
               std::to_string((seed >> 8) % 100000) + ".00\n";
    }
    return out;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Builds a one-entry archive in memory with libarchive and returns its bytes. An empty filter adds
// no compression layer around the format, as for 7z, which compresses inside its own container.
// "raw" stores just the content, so with gzip it yields a lone gzip file.
std::string LaWrite(const std::string& format, const std::string& filter, const std::string& name,
                    const std::string& data) {
    struct archive* a = archive_write_new();
    if (format == "tar") archive_write_set_format_pax_restricted(a);
    if (format == "7z") archive_write_set_format_7zip(a);
    if (format == "raw") archive_write_set_format_raw(a);
    if (filter == "gzip") archive_write_add_filter_gzip(a);
    std::string out;
    // Without this, libarchive pads the last block of output that goes to a callback, and the
    // result would carry trailing filler bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    // The lambda captures nothing, so it converts to the C callback type; the output string
    // reaches it through the client data pointer. Returning n reports the whole buffer as taken.
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size must be set before the header is written, because a tar header comes ahead of the
    // content and states its length.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    // Closing flushes the compressor and writes the end of the archive through the callback, so
    // `out` is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

void ZipWrite(const fs::path& p, const std::string& name, const std::string& data) {
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The last argument 0 leaves the buffer with the caller. libzip reads it when zip_close
    // compresses the entry, so `data` has to stay alive until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), src, 0);  // deflate, libzip's default
    zip_close(za);
}

// Discards what the engine reports about a file, except that a status other than "Scanned" goes to
// stderr. This way a file that was not really scanned does not pass for a fast one, and the table
// on stdout stays intact.
class NullReporter : public PathReporter {
public:
    NullReporter() : PathReporter(NoConfig{}) {}
    void Emit(const std::string&, const std::string& status, const std::string& reason,
              const nlohmann::json&, const nlohmann::json&, const nlohmann::json&) override {
        if (status != "Scanned")
            std::cerr << "unexpected status " << status << " " << reason << "\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    int reps = 3;
    fs::path dir = fs::temp_directory_path() / ("tvx-archive-bench-" + std::to_string(getpid()));
    // Options are read as name and value pairs, hence the step of two; a last argument without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--mib") mib = std::stoul(argv[i + 1]);
        if (k == "--reps") reps = std::stoi(argv[i + 1]);
        if (k == "--dir") dir = argv[i + 1];
    }
    fs::create_directories(dir / "tmp");
    const std::string text = MakeText(mib << 20);
    // Megabytes of 10^6 bytes of uncompressed text: the default 64 MiB gives about 67.1. Each
    // speed below divides this same number, so the archive rows compare directly with the plain
    // one.
    const double mb = text.size() / 1e6;
    WriteFile(dir / "plain.txt", text);
    ZipWrite(dir / "a.zip", "plain.txt", text);
    WriteFile(dir / "a.tar.gz", LaWrite("tar", "gzip", "plain.txt", text));
    WriteFile(dir / "a.7z", LaWrite("7z", "", "plain.txt", text));
    WriteFile(dir / "a.txt.gz", LaWrite("raw", "gzip", "d", text));

    fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    CfgTree cfg = {{"dirs", {{"app", exeDir.string()}, {"tmp", (dir / "tmp").string()}}},
                   {"job", {{"job_name", "bench"}, {"testing", true}}},
                   {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
                   {"logging", {{"master_level", "WARNING"}}},
                   {"fs_scanner", nlohmann::json::object()}};
    // The sink and the bridge feed this one scanner, so its hit counter covers the scans of all
    // the files below.
    TextScanner ts(cfg, true);
    auto sink = std::make_shared<TextScannerSink>(ts, "bench");
    PluginPtr bridge = MakeTextBridge(sink);
    BuiltinPluginSelector sel;
    AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
    NullReporter rep;
    ScanEngine engine(sel, cfg, rep, bridge);

    // Baselines.
    double tRead = Best(reps, [&] {
        FILE* f = std::fopen((dir / "plain.txt").c_str(), "rb");
        std::string buf(1 << 20, '\0');
        while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
        }
        std::fclose(f);
    });
    double tZcat = Best(reps, [&] {
        gzFile g = gzopen((dir / "a.txt.gz").c_str(), "rb");
        // The buffer size has to be set before the first gzread, which allocates the buffers.
        gzbuffer(g, 1 << 16);
        std::string buf(1 << 20, '\0');
        while (gzread(g, buf.data(), static_cast<unsigned>(buf.size())) > 0) {
        }
        gzclose(g);
    });
    std::printf("content %.1f MB; thread CPU time, best of %d\n\n", mb, reps);
    std::printf("| what | MB/s of content | share of its baseline |\n|---|---:|---:|\n");
    std::printf("| plain read of the text file | %.0f | |\n", mb / tRead);
    std::printf("| gzip decompression alone (gzread, as zcat) | %.0f | |\n", mb / tZcat);
    double tPlain = 0;
    // plain.txt must come first, because the later rows divide its time by their own.
    for (const char* f : {"plain.txt", "a.txt.gz", "a.zip", "a.tar.gz", "a.7z"}) {
        int64_t hits = 0;
        double t = Best(reps, [&] {
            // The counter keeps growing over the runs, so each run takes the difference. `hits`
            // ends up as the count of the last run, not the sum.
            int64_t before = ts.hit_cnt();
            engine.scan_file({(dir / f).string(), f});
            hits = ts.hit_cnt() - before;
        });
        if (std::string(f) == "plain.txt") tPlain = t;
        // Shares are ratios of speed, so the baseline's time is on top: 0.2 s for gzread against
        // 0.5 s for the scan prints 0.40.
        if (std::string(f) == "a.txt.gz")
            std::printf(
                "| scan of %s | %.0f | %.2f of gzip decompression; %.2f of the plain scan |\n", f,
                mb / t, tZcat / t, tPlain / t);
        else if (std::string(f) == "plain.txt")
            std::printf("| scan of %s | %.0f | %.2f of a plain read |\n", f, mb / t, tRead / t);
        else
            std::printf("| scan of %s | %.0f | %.2f of the plain scan |\n", f, mb / t, tPlain / t);
        std::fprintf(stderr, "%s: %lld hits\n", f, static_cast<long long>(hits));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

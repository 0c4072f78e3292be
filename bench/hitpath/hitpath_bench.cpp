// Sealed hits per second through the whole hit path: the hit sender of a scan
// agent (TextScanner::SendHitDict: JSON, sealing, outbox) -> ZeroMQ -> the
// development collector, which opens each hit, masks it and records it in its
// SQLite results database. A hit counts once the collector's database holds
// it (polled every 10 ms).
//
//   hitpath-bench [--hits N] [--collector PATH] [--reps R]
//
// Figures, each the best of R runs:
//   connected   hits sent while the collector is up
//   drain       hits sent while the collector is down (they wait in the
//               outbox file), then the collector started: from its start
//               until every hit is in its database
//   text only   the hit record's JSON text as the scanner writes it (CPU)
//   seal only   the JSON text and its sealed envelope, nothing sent (CPU)
//   raw zmq     the same plaintext records written to a DEALER socket and
//               read from a ROUTER socket in this process: no sealing, no
//               outbox, no database (the plain baseline)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "cnc/outbox.h"
#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "textscan/hitenvelope.h"
#include "textscan/textscanner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

const char* kPass = "hitpath-bench-passphrase-0123456789";
fs::path gAppDir;  // where the scanning library is (the build's bin folder)

double Secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A block of text as a scanned file gives it: kHitsPerBlock lines, each with
// one test card number and some context.
constexpr long kHitsPerBlock = 100;
std::string HitBlock() {
    std::string b;
    for (long i = 0; i < kHitsPerBlock; ++i)
        b += "order " + std::to_string(1000 + i) +
             " paid with card 4111 1111 1111 1111 on 2026-12-01, thank you\n";
    return b;
}

json BlockFields(long n) {
    return json{{"ctx", "/srv/share/orders/order-" + std::to_string(n) + ".txt"},
                {"job", "bench"},
                {"TL", nullptr}};
}

// Sends `n` hits through the binding, as a scan does: blocks of text with
// kHitsPerBlock numbers each (the last one cut to what is left).
void SendThroughScan(tvx::TextScanner& ts, long n) {
    static const std::string block = HitBlock();
    const size_t line = block.size() / kHitsPerBlock;
    for (long sent = 0, b = 0; sent < n; ++b) {
        const long k = std::min(kHitsPerBlock, n - sent);
        const int got = ts.Scan(std::string_view(block).substr(0, line * k), BlockFields(b));
        if (got != k)
            throw std::runtime_error("the scanner found " + std::to_string(got) + " of " +
                                     std::to_string(k) + " numbers");
        sent += got;
    }
}

// A hit as the scanner builds it (test card number, short context).
json SampleHit(long n) {
    return json{{"typ", "PAN"},
                {"val", "4111111111111111"},
                {"smatch", "4111 1111 1111 1111"},
                {"snip0", "order 1234 paid with card "},
                {"snip1", " on 2026-12-01, thank you"},
                {"ctx", "/srv/share/orders/order-" + std::to_string(n / 3) + ".txt"},
                {"job", "bench"},
                {"lineno", n % 50 + 1},
                {"start", 27},
                {"end", 46},
                {"TL", nullptr},
                {"fh", "- "}};
}

class Collector {
public:
    Collector(const fs::path& exe, const fs::path& dir, int cmdPort, int hitPort) : dir_(dir) {
        fs::remove(dir / "ports");
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open((dir / "collector.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<std::string> a = {exe.string(),
                                          "--db",
                                          (dir / "results.db").string(),
                                          "--passphrase-file",
                                          (dir / "hitkey").string(),
                                          "--cmd-port",
                                          std::to_string(cmdPort),
                                          "--hit-port",
                                          std::to_string(hitPort),
                                          "--ready-file",
                                          (dir / "ports").string(),
                                          "--ping-interval",
                                          "0"};
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !ReadPorts(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!hitPort_) throw std::runtime_error("the collector did not come up; see collector.out");
    }
    ~Collector() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // CPU seconds (user + system) the collector has used so far.
    double CpuSecs() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        auto p = s.rfind(')');
        if (p == std::string::npos) return 0;
        std::istringstream in(s.substr(p + 2));
        std::string tok;
        unsigned long long ut = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> tok; ++i) {
            if (i == 14) ut = std::stoull(tok);
            if (i == 15) stime = std::stoull(tok);
        }
        return static_cast<double>(ut + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    int cmdPort() const { return cmdPort_; }
    int hitPort() const { return hitPort_; }

private:
    bool ReadPorts() {
        std::ifstream f(dir_ / "ports");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("cmd_port=", 0) == 0) cmdPort_ = std::stoi(line.substr(9));
            if (line.rfind("hit_port=", 0) == 0) hitPort_ = std::stoi(line.substr(9));
        }
        return hitPort_ != 0;
    }
    fs::path dir_;
    pid_t pid_ = -1;
    int cmdPort_ = 0, hitPort_ = 0;
};

long long HitsInDb(const fs::path& db) {
    sqlite3* h = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM hits WHERE opened = 1", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

// Polls until the database holds `want` opened hits; the time it did, or none.
std::optional<Clock::time_point> WaitForHits(const fs::path& db, long long want, double limit) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (Clock::now() < until) {
        if (HitsInDb(db) >= want) return Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

tvx::CfgTree ScannerCfg(const fs::path& dir, int hitPort) {
    return tvx::CfgTree{
        {"dirs",
         {{"app", gAppDir.string()}, {"certs", dir.string()}, {"lowdata", (dir / "low").string()}}},
        {"agent",
         {{"server", "127.0.0.1"},
          {"hit_port", hitPort},
          {"agent_id", "0123456789abcdef0123456789abcdef"}}},
        {"job", {{"job_name", "bench"}}}};
}

struct Run {
    double secs = 0, producerCpu = 0, collectorCpu = 0;
    double sendSecs = 0, sendThreadCpu = 0;  // the sending loop alone
    // drain only: from the first backlog hit recorded to the last (the wait
    // before it is the sender's reconnect back-off), and the hits in between
    double flowSecs = 0;
    long long flowHits = 0;
};

// CPU seconds of this whole process (the sending thread, the outbox's pumping
// thread and the ZeroMQ I/O thread).
double ProcessCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of the calling thread.
double ThreadCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Hits sent with the collector up; from the first send to the last hit recorded.
Run Connected(const fs::path& exe, const fs::path& dir, long n) {
    fs::remove(dir / "results.db");
    Collector col(exe, dir, 0, 0);
    tvx::TextScanner ts(ScannerCfg(dir, col.hitPort()));
    // Until the sender is connected nothing leaves; one hit opens the way.
    json first = SampleHit(-1);
    ts.SendHitDict(first);
    if (!WaitForHits(dir / "results.db", 1, 20)) throw std::runtime_error("no first hit");
    const double c0 = col.CpuSecs();
    const auto t0 = Clock::now();
    const double p0 = ProcessCpu();
    const double th0 = ThreadCpu();
    SendThroughScan(ts, n);
    const double sendSecs = Secs(t0, Clock::now()), sendCpu = ThreadCpu() - th0;
    auto done = WaitForHits(dir / "results.db", n + 1, 300);
    if (!done) throw std::runtime_error("not every hit arrived within 300 s");
    Run r{Secs(t0, *done), ProcessCpu() - p0, col.CpuSecs() - c0, sendSecs, sendCpu};
    ts.Close(5);
    return r;
}

// Hits sent with the collector down, then the collector started: from its
// start until the backlog is in its database.
Run Drain(const fs::path& exe, const fs::path& dir, long n) {
    fs::remove(dir / "results.db");
    int cmdPort = 0, hitPort = 0;
    {
        Collector probe(exe, dir, 0, 0);  // two free ports, then gone
        cmdPort = probe.cmdPort();
        hitPort = probe.hitPort();
    }
    fs::remove(dir / "results.db");
    tvx::TextScanner ts(ScannerCfg(dir, hitPort));
    const double p0 = ProcessCpu();
    SendThroughScan(ts, n);
    const auto t0 = Clock::now();
    Collector col(exe, dir, cmdPort, hitPort);
    auto first = WaitForHits(dir / "results.db", 1, 300);
    if (!first) throw std::runtime_error("no backlog hit arrived within 300 s");
    const long long atFirst = HitsInDb(dir / "results.db");
    auto done = WaitForHits(dir / "results.db", n, 300);
    if (!done) throw std::runtime_error("the backlog did not arrive within 300 s");
    // Sender CPU: queuing during the outage plus delivering the backlog.
    Run r{Secs(t0, *done), ProcessCpu() - p0, col.CpuSecs()};
    r.flowSecs = Secs(*first, *done);
    r.flowHits = n - atFirst;
    ts.Close(5);
    return r;
}

// Thread CPU seconds of the sender's own work per hit: the record's JSON
// text as the scanner writes it, then (`seal`) the envelope.
double SealOnly(long n, bool seal) {
    static const std::string block = HitBlock();
    const size_t line = block.size() / kHitsPerBlock;
    const size_t at = block.find("4111");
    tvx::HitTextWriter w("0123456789abcdef0123456789abcdef", "ts-bench");
    std::string text;
    const double t0 = ThreadCpu();
    size_t bytes = 0;
    json fields;  // one block's, as a scan passes them
    for (long i = 0; i < n; ++i) {
        if (i % kHitsPerBlock == 0) fields = BlockFields(i / kHitsPerBlock);
        const uint32_t start = static_cast<uint32_t>((i % kHitsPerBlock) * line + at);
        tvx::HitSource src{
            {tvx::HTYPE_PAN, 0, start, start + 19, static_cast<uint32_t>(i % kHitsPerBlock + 1)},
            block,
            tvx::kDefaultContextLength,
            fields,
            static_cast<uint64_t>(i / kHitsPerBlock + 1)};
        if (!w.Takes(src)) std::abort();
        w.Write(src, i, text);
        bytes += seal ? tvx::envelope::encrypt(kPass, text).size() : text.size();
    }
    if (bytes == 0) std::abort();
    return ThreadCpu() - t0;
}

// Wall seconds; `cpu` gets this process's CPU seconds (both threads and the
// ZeroMQ I/O thread).
double RawZmq(long n, double& cpu) {
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    const std::string ep = router.get(zmq::sockopt::last_endpoint);
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(ep);
    std::thread reader([&] {
        long got = 0;
        while (got < n) {
            std::vector<zmq::message_t> parts;
            if (!zmq::recv_multipart(router, std::back_inserter(parts))) continue;
            ++got;
        }
    });
    const auto t0 = Clock::now();
    const double c0 = ProcessCpu();
    for (long i = 0; i < n; ++i) {
        json h = SampleHit(i);
        h["monocount"] = i;
        const std::string body = tvx::json_dumps(h);
        dealer.send(zmq::buffer(std::string_view("hit_v307")), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(body), zmq::send_flags::none);
    }
    reader.join();
    cpu = ProcessCpu() - c0;
    return Secs(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    long n = 100000;
    int reps = 3;
    gAppDir = fs::absolute(fs::path(argv[0])).parent_path();
    fs::path exe = gAppDir / "tarvex-collector";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--hits")
            n = std::atol(argv[i + 1]);
        else if (a == "--reps")
            reps = std::atoi(argv[i + 1]);
        else if (a == "--collector")
            exe = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--hits N] [--reps R] [--collector PATH]\n", argv[0]);
            return 2;
        }
    }
    if (n <= 0 || reps <= 0 || !fs::exists(exe)) {
        std::fprintf(stderr, "hitpath-bench: need --hits > 0, --reps > 0 and a collector (%s)\n",
                     exe.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/tvx-hitpath.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    {
        std::ofstream(dir / "hitkey") << kPass << "\n";
        ::chmod((dir / "hitkey").c_str(), 0600);
        fs::create_directories(dir / "low");
    }
    std::printf("hits per run %ld, best of %d; load average at start: ", n, reps);
    {
        std::ifstream la("/proc/loadavg");
        std::string a, b, c;
        la >> a >> b >> c;
        std::printf("%s %s %s\n", a.c_str(), b.c_str(), c.c_str());
    }
    int rc = 0;
    try {
        auto best = [&](auto&& f) {
            Run b{};
            for (int r = 0; r < reps; ++r) {
                Run x = f();
                if (r == 0 || x.secs < b.secs) b = x;
            }
            return b;
        };
        auto show = [&](const char* what, const Run& r) {
            std::printf(
                "%-44s %8.3f s  %9.0f hits/s  (CPU: sender process %.2f s, collector %.2f s; "
                "%.1f us a hit)\n",
                what, r.secs, static_cast<double>(n) / r.secs, r.producerCpu, r.collectorCpu,
                (r.producerCpu + r.collectorCpu) * 1e6 / static_cast<double>(n));
            if (r.flowSecs > 0)
                std::printf("%-44s %8.3f s  %9.0f hits/s  (%lld hits after the first arrived)\n",
                            "  of which the flow after the first hit", r.flowSecs,
                            static_cast<double>(r.flowHits) / r.flowSecs, r.flowHits);
            if (r.sendSecs > 0)
                std::printf("%-44s %8.3f s  %9.0f hits/s  (sending thread CPU %.1f us a hit)\n",
                            "  of which the sending loop", r.sendSecs,
                            static_cast<double>(n) / r.sendSecs,
                            r.sendThreadCpu * 1e6 / static_cast<double>(n));
        };
        show("connected: sender -> collector database",
             best([&] { return Connected(exe, dir, n); }));
        show("outage backlog drained after the return", best([&] { return Drain(exe, dir, n); }));
        double text = 1e9, seal = 1e9, raw = 1e9, rawCpu = 0;
        for (int r = 0; r < reps; ++r) {
            text = std::min(text, SealOnly(n, false));
            seal = std::min(seal, SealOnly(n, true));
            double cpu = 0, wall = RawZmq(n, cpu);
            if (wall < raw) raw = wall, rawCpu = cpu;
        }
        const double dn = static_cast<double>(n);
        std::printf("%-44s thread CPU %.3f s = %.1f us a hit\n",
                    "record text only (JSON, no envelope)", text, text * 1e6 / dn);
        std::printf("%-44s thread CPU %.3f s = %.1f us a hit\n",
                    "seal only (JSON + envelope, no send)", seal, seal * 1e6 / dn);
        std::printf("%-44s %8.3f s  %9.0f hits/s  (CPU %.2f s; %.1f us a hit)\n",
                    "raw zmq baseline (plain JSON, no outbox)", raw, dn / raw, rawCpu,
                    rawCpu * 1e6 / dn);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hitpath-bench: %s (work folder %s)\n", e.what(), dir.c_str());
        rc = 1;
    }
    std::error_code ec;
    if (rc == 0) fs::remove_all(dir, ec);
    return rc;
}

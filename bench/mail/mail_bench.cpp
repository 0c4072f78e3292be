// Messages per second through the mail plugins, each beside a plain read of
// the same data in the same run:
//   mbox: a generated mailbox of N messages (plain, quoted-printable and
//         base64-attachment messages), scanned as the agent scans it
//         (MboxScan and the raw text bridge), beside reading its bytes and
//         beside the text bridge alone over the same file;
//   pst:  PSTScan with the real pstdump over a sample store, beside the tool
//         alone dumping the same store; and PSTScan over a scripted dump of
//         many items, beside the script alone.
//
//   mail-bench [--messages N] [--pst-items N] [--reps R] [--store FILE]
#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cnc/tempmgr.h"
#include "config/plat.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/mail/pstscan.h"
#include "support/pstframes_sh.h"
#include "textscan/textscanner.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps only a tally per status and drops the other arguments of each report, so reporting costs
// the timed scans little more than a map increment. The scan engine holds the results of a whole
// run in one instance, so main clears the tally before each mailbox scan.
class CountingReporter : public tvx::PathReporter {
public:
    CountingReporter() : tvx::PathReporter(NoConfig{}) {}
    void Emit(const std::string&, const std::string& status, const std::string&, const json&,
              const json&, const json&) override {
        ++counts[status];
    }
    std::map<std::string, int64_t> counts;
};

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// g_base64_encode returns a buffer the caller owns, so it is copied and then released with g_free.
// The text is cut into lines of 76 characters: 60 bytes encode to 80 characters, giving lines of
// 76 and 4. The last line also ends in a newline, which lets MakeMailbox put the closing boundary
// directly after it.
std::string B64(const std::string& s) {
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out(e), lines;
    g_free(e);
    for (size_t i = 0; i < out.size(); i += 76) lines += out.substr(i, 76) + "\n";
    return lines;
}

// Adds whole lines until at least n bytes are reached, so the result can overshoot by up to one
// line. With i = 0 a line is 74 bytes, and n = 800 gives 11 lines, or 814 bytes.
std::string Filler(int i, size_t n) {
    std::string line = "Lorem ipsum dolor sit amet, order " + std::to_string(i) +
                       ", consectetur adipiscing elit 12/2029.\n";
    std::string out;
    while (out.size() < n) out += line;
    return out;
}

// N messages; every 100th carries a published test card number.
std::string MakeMailbox(int n) {
    std::string box;
    // The card and the message shape depend on separate remainders, so the cards move through all
    // three shapes: message 0 is plain, 100 is quoted-printable and 200 has its card inside the
    // base64 attachment, where the digits are not visible in the raw text.
    for (int i = 0; i < n; ++i) {
        std::string card = i % 100 == 0 ? "card 4111111111111111\n" : "";
        // This separator line has to start a message after a blank line, so every branch below
        // ends its message with an empty line.
        box += "From sender" + std::to_string(i) + "@example.com Mon Jan  1 00:00:00 2024\n";
        box += "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
               "@example.com>\nTo: shop@example.com\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
               "Subject: order " +
               std::to_string(i) + "\nMessage-ID: <" + std::to_string(i) + "@example.com>\n";
        switch (i % 3) {
            case 0:
                box += "\n" + Filler(i, 800) + card + "\n";
                break;
            case 1:
                // The lone "=" at the end of a line is a quoted-printable soft break, which gives
                // the decoder something to remove before "end".
                box +=
                    "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                    "Content-Transfer-Encoding: quoted-printable\n\n" +
                    Filler(i, 800) + card + "=\nend\n\n";
                break;
            default:
                box += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b" +
                       std::to_string(i) + "\"\n\n--b" + std::to_string(i) +
                       "\nContent-Type: text/plain\n\n" + Filler(i, 400) + "\n--b" +
                       std::to_string(i) +
                       "\nContent-Type: application/octet-stream\n"
                       "Content-Disposition: attachment; filename=\"notes.txt\"\n"
                       "Content-Transfer-Encoding: base64\n\n" +
                       B64(Filler(i, 1200) + card) + "--b" + std::to_string(i) + "--\n\n";
        }
    }
    return box;
}

std::string StandInScript(int total) {
    const std::string n = std::to_string(total);
    return std::string("#!/bin/sh\n") + tvxtest::kPstFramesSh +
           "if [ \"$1\" = count ]; then line \"Overall Count: " + n +
           "\"; line DONE; exit 0; fi\n"
           "resume=0\nwhile [ $# -gt 0 ]; do case \"$1\" in -r) resume=\"$2\"; shift 2;; "
           "*) shift;; esac; done\n"
           "line PSTDUMP_v6; line bench\ni=$resume; n=0\nwhile [ $i -lt " + n +
           " ]; do\n"
           "  sendfile \"$i/body.txt\" \"Lorem ipsum dolor sit amet, order $i, consectetur "
           "adipiscing elit.\n\"\n"
           "  sendfile \"$i/meta.txt\" \"folder: Inbox\nsender: s$i\nsent_to: r\nsent_date: "
           "2024\nsubject: m$i\n\"\n"
           "  i=$((i+1)); n=$((n+1))\n  if [ $n -eq 500 ] && [ $i -lt " + n +
           " ]; then line \"$i continue?\"; dd bs=8 count=1 >/dev/null 2>&1; n=0; fi\ndone\n"
           "line DONE\n";
}

// The tool alone: dumps everything, answering every block, emptying the
// folder between blocks as PSTScan does; returns seconds.
double ToolAlone(const fs::path& tool, const fs::path& out, const std::string& store) {
    // The clock starts before the count, so the returned time covers counting, dumping and
    // emptying the folder.
    auto t0 = Clock::now();
    tvx::pst::PstDumpCount(tool, store);
    auto proc = tvx::pst::RunPstDump(tool, out, store, tvx::pst::VERHEADER, tvx::pst::BLOCK);
    while (auto l = proc->ReadLine()) {
        if (l->find(tvx::pst::CONT_M) != std::string::npos ||
            l->find(tvx::pst::DONE_M) != std::string::npos) {
            // The folder is emptied before the answer is written, while the tool is still waiting
            // and not adding items. The final block is emptied too, so a repeated run with the
            // same folder starts with nothing in it.
            for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
            if (l->find(tvx::pst::DONE_M) != std::string::npos) break;
            proc->Write(tvx::pst::kAnswer);
        }
    }
    // Released before the clock is read, so the cost of letting go of the process is part of the
    // result.
    proc.reset();
    return Secs(t0);
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 20000, pstItems = 5000, reps = 3;
    std::string store;
    // Options are read as name and value pairs; a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--messages")
            messages = std::atoi(argv[i + 1]);
        else if (a == "--pst-items")
            pstItems = std::atoi(argv[i + 1]);
        else if (a == "--reps")
            reps = std::atoi(argv[i + 1]);
        else if (a == "--store")
            store = argv[i + 1];
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tvx-mailbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    fs::create_directories(work / "tmp");
    tvx::CfgTree cfg =
        json{{"dirs", {{"app", tvx::plat::appDir()}, {"tmp", (work / "tmp").string()}}},
             {"job", {{"job_name", "bench"}, {"testing", true}}},
             {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
             {"logging", {{"master_level", "ERROR"}}},
             {"fs_scanner", json::object()}};
    // The scanner, sink, bridge, selector and reporter are declared before the engine that works
    // with them, so they are destroyed after it. The same bridge is registered as a plugin and
    // handed to the engine directly.
    tvx::TextScanner ts(cfg, true);
    auto sink = std::make_shared<tvx::TextScannerSink>(ts, "bench");
    auto bridge = tvx::MakeTextBridge(sink);
    tvx::BuiltinPluginSelector sel;
    tvx::AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
    CountingReporter rep;
    tvx::ScanEngine engine(sel, cfg, rep, bridge);

    // ---- mbox
    const fs::path box = work / "inbox.mbox";
    {
        // The inner block closes the stream, so all data is written out before the file size is
        // taken.
        std::ofstream f(box, std::ios::binary);
        f << MakeMailbox(messages);
    }
    const double mib = static_cast<double>(fs::file_size(box)) / (1 << 20);
    std::printf("mbox: %d messages, %.1f MiB\n", messages, mib);
    std::printf("%-34s %10s %12s %10s\n", "", "seconds", "messages/s", "MiB/s");
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        {
            std::ifstream f(box, std::ios::binary);
            std::string buf(1 << 20, '\0');
            // The last, short read sets the fail state but still has a byte count, so the loop
            // goes round once more. A 2.5 MiB file takes two full reads and one of half a MiB, and
            // the next read returns zero bytes and ends it.
            while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
            }
        }
        double tRead = Secs(t0);
        t0 = Clock::now();
        {
            tvx::ScanContext ctx(box.string());
            auto w = std::make_unique<tvx::IOWrapperRewindable>(
                std::make_unique<tvx::DiskFile>(box.string()), tvx::IO_NAMED_FILE);
            engine.DirectBridge(ctx, *w);
        }
        double tText = Secs(t0);
        // The scanner's hit count runs on across passes, so the value before the scan is
        // subtracted to leave out earlier runs and the text bridge pass above.
        int64_t hits0 = ts.hit_cnt();
        rep.counts.clear();
        t0 = Clock::now();
        engine.scan_file({box.string(), box.string()});
        double tFull = Secs(t0);
        std::printf("run %d\n", r + 1);
        std::printf("  %-32s %10.3f %12s %10.1f\n", "plain read", tRead, "", mib / tRead);
        std::printf("  %-32s %10.3f %12s %10.1f\n", "text bridge alone (raw text)", tText, "",
                    mib / tText);
        std::printf("  %-32s %10.3f %12.0f %10.1f   (%lld objects, %lld hits)\n",
                    "scan_file (MboxScan + bridge)", tFull, messages / tFull, mib / tFull,
                    static_cast<long long>(rep.counts["Scanned"]),
                    static_cast<long long>(ts.hit_cnt() - hits0));
    }

    // ---- pst, real tool over a sample store
    const fs::path tool = tvx::pst::DefaultToolPath();
    // Without a store option, or without the tool on disk, this section is skipped and prints
    // nothing.
    if (!store.empty() && fs::exists(tool)) {
        int64_t items = tvx::pst::PstDumpCount(tool, store);
        const int runs = 20;
        // ToolAlone lists this folder, and listing a missing directory throws.
        fs::create_directories(work / "alone");
        double tAlone = 0;
        for (int i = 0; i < runs; ++i) tAlone += ToolAlone(tool, work / "alone", store);
        auto t0 = Clock::now();
        for (int i = 0; i < runs; ++i) engine.scan_file({store, store});
        double tScan = Secs(t0);
        std::printf("pst (pstdump %s, %lld items, %d runs)\n", fs::path(store).filename().c_str(),
                    static_cast<long long>(items), runs);
        // Both times cover all runs, so the rate uses items times runs: 50 items over 20 runs
        // count as 1000.
        std::printf("  %-32s %10.3f %12.1f\n", "pstdump alone (count + dump)", tAlone,
                    items * runs / tAlone);
        std::printf("  %-32s %10.3f %12.1f\n", "scan_file (PSTScan)", tScan, items * runs / tScan);
    }

    // ---- pst, PSTScan over a scripted dump of many items
    {
        const fs::path script = work / "standin";
        {
            std::ofstream f(script);
            f << StandInScript(pstItems);
        }
        ::chmod(script.c_str(), 0700);
        // The script never opens its store argument, so a single byte is enough content.
        const fs::path fake = work / "many.pst";
        { std::ofstream(fake) << "x"; }
        fs::create_directories(work / "alone2");
        double tAlone = ToolAlone(script, work / "alone2", fake.string());
        // ToolAlone takes the script as an argument, but scan_file has no such parameter, so the
        // path is set globally for this scan and reset afterwards.
        tvx::pst::SetToolPathForTests(script);
        auto t0 = Clock::now();
        engine.scan_file({fake.string(), fake.string()});
        double tScan = Secs(t0);
        tvx::pst::SetToolPathForTests({});
        std::printf("pst (scripted dump, %d items in blocks of 500)\n", pstItems);
        std::printf("  %-32s %10.3f %12.0f\n", "script alone (dump + clean)", tAlone,
                    pstItems / tAlone);
        std::printf("  %-32s %10.3f %12.0f\n", "scan_file (PSTScan)", tScan, pstItems / tScan);
    }
    fs::remove_all(work);
    return 0;
}

// docs-bench [--reps N] [--work DIR]: scans generated PDF, XLSX and XLS files
// (and a sample Outlook message) through the scan engine (real plugins, real
// scanning library, hits counted, nothing sent) and reads the same files
// plainly, best of N runs each; then times each document with its reader in
// this process, in a helper started per document and in the converter server.
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cnc/tempmgr.h"
#include "config/cfgtree.h"
#include "config/sandbox.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "textscan/textscanner.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void Write(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Ten pages of 60 text lines with a card number every few lines.
std::string MakePdf(int pages) {
    // Object number n is at index n - 1. The page tree, object 2, stays empty for now because its
    // list of pages is known only after the loop.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        std::string content = "BT /F1 9 Tf 40 760 Td 11 TL\n";
        for (int l = 0; l < 60; ++l)
            content += "(Line " + std::to_string(l) + " of page " + std::to_string(i) +
                       (l % 7 == 0 ? ": card 4111 1111 1111 1111 on file"
                                   : ": nothing here, ordinary prose text") +
                       ") '\n";
        content += "ET";
        // Each page adds two objects, itself and its content stream. For the first page three
        // objects exist, so the page is number 4 and its stream, referred to as size + 2, is
        // number 5. The two push_back calls must keep this order.
        kids += std::to_string(objs.size() + 1) + " 0 R ";
        objs.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
            "<< /F1 3 0 R >> >> /Contents " +
            std::to_string(objs.size() + 2) + " 0 R >>");
        objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                       "\nendstream");
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> off;
    for (size_t i = 0; i < objs.size(); ++i) {
        // The cross-reference table needs the byte offset of each object, so it is noted just
        // before the object is written.
        off.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : off) {
        char line[32];
        // Each entry must be exactly 20 bytes, line end included, because readers find entry n by
        // multiplication; that is why a space stands before the line feed.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(objs.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// Builds a workbook in memory and returns the zip bytes. xmlBytes receives the total size of the
// parts before compression, as the file size alone says little about the amount of text to scan.
std::string MakeXlsx(int rows, size_t& xmlBytes) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    std::string sst = "<sst xmlns=\"" + ns + "\">";
    // Each tenth string holds a card number, 100 of the 1000; the others contain a non-ASCII
    // letter, so decoding UTF-8 is part of the work.
    for (int i = 0; i < 1000; ++i)
        sst += "<si><t>customer " + std::to_string(i) + (i % 10 ? " Zürich" : " 5555555555554444") +
               "</t></si>";
    sst += "</sst>";
    std::string sheet = "<worksheet xmlns=\"" + ns + "\"><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        sheet += "<row r=\"" + std::to_string(r) + "\">";
        // Odd columns refer to shared strings by index and even ones hold numbers. Row 1 uses
        // strings 4 to 7 and row 2 uses 8 to 11, so 250 rows go through the whole table and 60,000
        // rows show 24,000 cells with a card number.
        for (int c = 0; c < 8; ++c)
            sheet += c % 2 ? "<c t=\"s\"><v>" + std::to_string((r * 4 + c / 2) % 1000) + "</v></c>"
                           : "<c><v>" + std::to_string(r * 1.25 + c) + "</v></c>";
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    std::vector<std::pair<std::string, std::string>> parts = {
        {"xl/workbook.xml",
         "<workbook xmlns=\"" + ns + "\"><sheets><sheet name=\"Data\"/></sheets></workbook>"},
        {"xl/sharedStrings.xml", sst},
        {"xl/worksheets/sheet1.xml", sheet}};
    xmlBytes = 0;
    for (auto& [n, d] : parts) xmlBytes += d.size();
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
    // The archive takes over one reference to the source and drops it on closing. This second one
    // keeps the finished bytes readable afterwards, until zip_source_free below.
    zip_source_keep(mem);
    zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
    for (auto& [n, d] : parts)
        zip_file_add(z, n.c_str(), zip_source_buffer(z, d.data(), d.size(), 0), 0);
    // The compression happens here, reading straight from the strings in `parts`, so those must
    // not change or go away earlier.
    zip_close(z);
    std::string out;
    zip_stat_t st;
    zip_source_stat(mem, &st);
    zip_source_open(mem);
    out.resize(st.size);
    out.resize(static_cast<size_t>(zip_source_read(mem, out.data(), st.size)));
    zip_source_close(mem);
    zip_source_free(mem);
    return out;
}

// A legacy workbook written by Perl's Spreadsheet::WriteExcel, when present.
bool MakeXls(const fs::path& p, int rows) {
    fs::path script = p.parent_path() / "make.pl";
    // The script writes text to the even columns and numbers to the odd ones. `$r % 50` is zero on
    // each fiftieth row, which then gets the card number in its three text cells: 1800 cells for
    // 30,000 rows.
    Write(script,
          "use Spreadsheet::WriteExcel; my $wb = Spreadsheet::WriteExcel->new('" + p.string() +
              "') or die; my $s = $wb->add_worksheet('Data');\n"
              "for my $r (0.." +
              std::to_string(rows - 1) +
              ") { for my $c (0..5) { if ($c % 2) { $s->write_number($r, $c, $r * 1.5 + $c) } "
              "else { $s->write_string($r, $c, $r % 50 ? \"text $r $c\" : '4111 1111 1111 "
              "1111') } } }\n$wb->close() or die;\n");
    // Success needs both a zero exit status and the file itself. When perl or the module is
    // missing the command fails, and the caller leaves out the XLS row.
    return std::system(("perl '" + script.string() + "' 2>/dev/null").c_str()) == 0 &&
           fs::exists(p);
}

// Wall-clock time from a clock that never jumps back, so waiting for the disk is included. The
// shortest run counts, as it is the least disturbed.
double BestSeconds(int reps, const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Reports are dropped, but a status other than "Scanned" is printed to stderr, so a speed measured
// on a refused file can be recognised.
class NullReporter : public tvx::PathReporter {
public:
    NullReporter() : tvx::PathReporter(NoConfig{}) {}
    void Emit(const std::string&, const std::string& status, const std::string& reason, const json&,
              const json&, const json&) override {
        if (status != "Scanned") std::cerr << "status " << status << " " << reason << "\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) reps = std::stoi(argv[++i]);
        if (a == "--work" && i + 1 < argc) work = argv[++i];
    }
    if (work.empty()) {
        char tmpl[] = "/tmp/tvx-docs-bench-XXXXXX";
        work = ::mkdtemp(tmpl);
    }
    fs::create_directories(work / "tmp");

    tvx::CfgTree cfg = json{{"dirs", {{"app", TVX_BIN_DIR}, {"tmp", (work / "tmp").string()}}},
                            {"job", {{"job_name", "B"}, {"testing", true}}},
                            {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
                            {"logging", {{"master_level", "ERROR"}}},
                            {"fs_scanner", json::object()}};
    tvx::TextScanner ts(cfg, true);
    auto sink = std::make_shared<tvx::TextScannerSink>(ts, "B");
    auto bridge = tvx::MakeTextBridge(sink);
    tvx::BuiltinPluginSelector sel;
    tvx::AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
    NullReporter rep;
    tvx::ScanEngine engine(sel, cfg, rep, bridge);

    struct Item {
        std::string what;
        fs::path file;
        double units;  // pages for PDF, 0 otherwise
    };
    std::vector<Item> items;
    Write(work / "ten.pdf", MakePdf(10));
    items.push_back({"PDF, 10 pages of 60 lines", work / "ten.pdf", 10});
    size_t xmlBytes = 0;
    Write(work / "rows.xlsx", MakeXlsx(60000, xmlBytes));
    items.push_back({"XLSX, 60,000 rows x 8 cells", work / "rows.xlsx", 0});
    std::printf("XLSX holds %.2f MB of XML parts\n\n", static_cast<double>(xmlBytes) / 1e6);
    std::vector<Item> workbooks;
    if (MakeXls(work / "small.xls", 10) && MakeXls(work / "rows.xls", 30000)) {
        workbooks.push_back({"XLS, 10 rows x 6 cells", work / "small.xls", 0});
        workbooks.push_back({"XLS, 30,000 rows x 6 cells", work / "rows.xls", 0});
        items.insert(items.end(), workbooks.begin(), workbooks.end());
    } else {
        std::cerr << "perl Spreadsheet::WriteExcel not found: XLS skipped\n";
    }

    std::printf(
        "| document | file MB | plain read MB/s | scanned MB/s | pages/s | hits per scan |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const auto& it : items) {
        double mb = static_cast<double>(fs::file_size(it.file)) / 1e6;
        std::vector<char> buf(1 << 20);
        double readS = BestSeconds(reps, [&] {
            std::FILE* f = std::fopen(it.file.c_str(), "rb");
            while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
            }
            std::fclose(f);
        });
        int64_t before = ts.hit_cnt();
        double scanS = BestSeconds(reps, [&] {
            engine.scan_file({it.file.string(), it.file.string()});
        });
        int64_t hits = (ts.hit_cnt() - before) / reps;
        std::printf("| %s | %.2f | %.0f | %.2f | %s | %lld |\n", it.what.c_str(), mb, mb / readS,
                    mb / scanS,
                    it.units > 0 ? std::to_string(static_cast<int>(it.units / scanS)).c_str() : "-",
                    static_cast<long long>(hits));
    }

    // PDF, XLS and Outlook message readers run in the contained converter
    // process. The whole scan of each document three ways, same files, same
    // run: the reader in this process (no containment), through a helper
    // started afresh per document, and through the pre-started converter
    // server (a fresh contained child forked per document, the default).
    namespace sb = tvx::sandbox;
    Write(work / "one.pdf", MakePdf(1));
    std::vector<Item> all = {{"PDF, 1 page", work / "one.pdf", 0}};
    all.insert(all.end(), items.begin(), items.end());
    const fs::path msg = fs::path(TVX_SOURCE_DIR) / "tests/fixtures/msg/sample.msg";
    if (fs::exists(msg)) all.push_back({"MSG, 3 attachments", msg, 0});
    std::printf("\n| document | in-process ms | helper started per document ms | "
                "converter server ms | server cost over in-process |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    double sumIn = 0, sumServer = 0, allIn = 0, allServer = 0;
    for (const auto& it : all) {
        auto timeWith = [&](sb::Containment c) {
            sb::SetContainment(c);
            return BestSeconds(reps, [&] {
                engine.scan_file({it.file.string(), it.file.string()});
            });
        };
        timeWith(sb::Containment::kServer);  // the server started and warm
        const double inProc = timeWith(sb::Containment::kInProcess);
        const double exec = timeWith(sb::Containment::kExec);
        const double server = timeWith(sb::Containment::kServer);
        allIn += inProc;
        allServer += server;
        const bool contained = it.file.extension() != ".xlsx";
        if (contained) {
            sumIn += inProc;
            sumServer += server;
        }
        std::printf("| %s%s | %.2f | %.2f | %.2f | %+.1f %% |\n", it.what.c_str(),
                    contained ? "" : " (no converter)", inProc * 1e3, exec * 1e3, server * 1e3,
                    100.0 * (server - inProc) / inProc);
    }
    std::printf("| contained documents together | %.2f | | %.2f | %+.1f %% |\n", sumIn * 1e3,
                sumServer * 1e3, 100.0 * (sumServer - sumIn) / sumIn);
    std::printf("| all documents together | %.2f | | %.2f | %+.1f %% |\n", allIn * 1e3,
                allServer * 1e3, 100.0 * (allServer - allIn) / allIn);
    sb::SetContainment(sb::Containment::kServer);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

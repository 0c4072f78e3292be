// pstdump: dumps the items of an Outlook store (.pst/.ost) for the agent's
// PSTScan, a block at a time, through libpff. The store is hostile input and
// libpff was never hardened against it, so the tool runs contained, as the
// document converter does: it drops to the unprivileged account when started
// as root, sets no_new_privs, caps its address space and CPU time and
// installs the system-call filter before libpff sees a byte. It opens and
// writes nothing: the store is its descriptor 3, the dump goes out as frames
// on standard output (plugins/mail/pstframes.h) and the agent writes the
// files into its own temporary folder.
//
//   pstdump count <address-space bytes> <cpu seconds>
//       sends "Overall Count: <items>" and "DONE".
//   pstdump dump <address-space bytes> <cpu seconds> -i <block> [-h] [-a] [-7] [-r <item>]
//       sends "PSTDUMP_v6" and its version (or "Could not get root record"),
//       then the items from <item> (default 0), one item folder each; after
//       every <block> items, when more are left, it sends "<next item>
//       continue?" and waits for an answer starting with "y"; at the end it
//       sends "DONE". A run that has used half its CPU time at the end of a
//       block sends "<next item> restart" instead and ends: the agent goes on
//       with a fresh run, so a large store is not cut by the limit meant for
//       a hostile one.
//
// Item folder: meta.txt (folder, sender, sent_to, sent_date, subject, one
// "key: value" a line), body.txt (plain text; with -h the HTML body when there
// is no plain text), body.rtf, and with -a attach/ with one file per attachment.
// -7 writes attachment names in 7-bit ASCII. Items are numbered depth first:
// each folder's items, then its sub-folders.
//
// The tool never prints item contents in its lines: only item numbers and
// protocol lines; contents travel in file frames only.
#include <libpff.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config/sandbox.h"
#include "platform/files.h"
#include "plugins/mail/pstframes.h"

int PstDump(int argc, char** argv, int storeFd, int outFd, int inFd);

namespace {

namespace sb = tvx::sandbox;
namespace pst = tvx::pst;

constexpr const char* kHeader = "PSTDUMP_v6";
constexpr const char* kVersion = "1.0";
// Bodies larger than this are not dumped (they would have to be held in memory).
constexpr size_t kMaxBody = 256u << 20;
// No sound store has more folders than this.
constexpr long long kMaxFolders = 1000000;

struct Options {
    bool count = false;
    double cpuBudget = 0;  // seconds after which a run ends at a block's end (0: none)
    long long block = 500;
    bool html = false, attachments = false, ascii7 = false;
    long long resume = 0;
};

int g_out = 1;

void Line(const std::string& s) { sb::WriteFrame(g_out, pst::kFrameLine, s.substr(0, 4096)); }

// One dumped file, `rel` below the dump folder.
void SendFile(const std::string& rel, std::string_view data) {
    sb::WriteFrame(g_out, sb::kFrameBegin, rel);
    for (size_t at = 0; at < data.size(); at += sb::kMaxFramePayload)
        sb::WriteFrame(g_out, sb::kFrameText, data.substr(at, sb::kMaxFramePayload));
    sb::WriteFrame(g_out, sb::kFrameEnd, {});
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The store as libpff reads it: positioned reads of descriptor 3, so that no
// file is opened by name.
struct StoreIo {
    int fd = -1;
    uint64_t size = 0;
    uint64_t pos = 0;
    bool open = false;
};

int IoFree(intptr_t** io, libbfio_error_t**) {
    delete reinterpret_cast<StoreIo*>(*io);
    *io = nullptr;
    return 1;
}
int IoClone(intptr_t** dst, intptr_t* src, libbfio_error_t**) {
    *dst = reinterpret_cast<intptr_t*>(new StoreIo(*reinterpret_cast<StoreIo*>(src)));
    return 1;
}
int IoOpen(intptr_t* io, int flags, libbfio_error_t**) {
    if (flags & LIBBFIO_ACCESS_FLAG_WRITE) return -1;
    reinterpret_cast<StoreIo*>(io)->open = true;
    return 1;
}
int IoClose(intptr_t* io, libbfio_error_t**) {
    reinterpret_cast<StoreIo*>(io)->open = false;
    return 0;
}
ssize_t IoRead(intptr_t* io, uint8_t* buf, size_t n, libbfio_error_t**) {
    auto* s = reinterpret_cast<StoreIo*>(io);
    const int64_t got = tvx::platform::ReadAt(s->fd, s->pos, buf, n);
    if (got < 0) return -1;
    s->pos += static_cast<uint64_t>(got);
    return static_cast<ssize_t>(got);
}
ssize_t IoWrite(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }
off64_t IoSeek(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
    auto* s = reinterpret_cast<StoreIo*>(io);
    long double at = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? static_cast<long double>(s->pos)
                     : whence == SEEK_END ? static_cast<long double>(s->size)
                                          : -1;
    if (at < 0) return -1;
    at += offset;
    if (at < 0 || at > static_cast<long double>(INT64_MAX)) return -1;
    s->pos = static_cast<uint64_t>(at);
    return static_cast<off64_t>(s->pos);
}
int IoExists(intptr_t*, libbfio_error_t**) { return 1; }
int IoIsOpen(intptr_t* io, libbfio_error_t**) { return reinterpret_cast<StoreIo*>(io)->open ? 1 : 0; }
int IoSize(intptr_t* io, size64_t* size, libbfio_error_t**) {
    *size = reinterpret_cast<StoreIo*>(io)->size;
    return 1;
}

libbfio_handle_t* StoreHandle(int fd) {
    const auto st = tvx::platform::StatusOf(fd);
    if (!st || st->kind != tvx::platform::FileKind::Regular) return nullptr;
    auto* io = new StoreIo{fd, st->size};
    libbfio_handle_t* h = nullptr;
    if (libbfio_handle_initialize(&h, reinterpret_cast<intptr_t*>(io), IoFree, IoClone, IoOpen,
                                  IoClose, IoRead, IoWrite, IoSeek, IoExists, IoIsOpen, IoSize,
                                  LIBBFIO_FLAG_IO_HANDLE_MANAGED |
                                      LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                  nullptr) != 1) {
        delete io;
        return nullptr;
    }
    return h;
}

std::string ErrText(libpff_error_t* err) {
    char buf[512] = "unknown error";
    if (err) {
        libpff_error_sprint(err, buf, sizeof buf);
        libpff_error_free(&err);
    }
    for (char& c : buf)
        if (c == '\n') c = ' ';
    return buf;
}

// One line of meta.txt: no line ends inside a value.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

using SizeFn = std::function<int(size_t*, libpff_error_t**)>;
using GetFn = std::function<int(uint8_t*, size_t, libpff_error_t**)>;

std::string Utf8(const SizeFn& size, const GetFn& get) {
    libpff_error_t* err = nullptr;
    size_t n = 0;
    if (size(&n, &err) != 1 || n == 0 || n > kMaxBody) {
        if (err) libpff_error_free(&err);
        return {};
    }
    std::string s(n, '\0');
    if (get(reinterpret_cast<uint8_t*>(s.data()), n, &err) != 1) {
        if (err) libpff_error_free(&err);
        return {};
    }
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string EntryString(libpff_item_t* msg, uint32_t type) {
    return Utf8(
        [&](size_t* n, libpff_error_t** e) {
            return libpff_message_get_entry_value_utf8_string_size(msg, type, n, e);
        },
        [&](uint8_t* b, size_t n, libpff_error_t** e) {
            return libpff_message_get_entry_value_utf8_string(msg, type, b, n, e);
        });
}

std::string FolderName(libpff_item_t* folder) {
    return Utf8([&](size_t* n,
                    libpff_error_t** e) { return libpff_folder_get_utf8_name_size(folder, n, e); },
                [&](uint8_t* b, size_t n, libpff_error_t** e) {
                    return libpff_folder_get_utf8_name(folder, b, n, e);
                });
}

std::string FileTime(uint64_t ft) {
    if (ft == 0) return {};
    time_t t = static_cast<time_t>(ft / 10000000ULL) - 11644473600LL;
    struct tm tmv {};
    if (!localtime_r(&t, &tmv)) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

// An attachment name that is one plain file name in the attach folder.
std::string SafeName(std::string name, bool ascii7, std::set<std::string>& used, int k) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) c = '_';
        if (ascii7 && c >= 0x80) c = '_';
        out += static_cast<char>(c);
    }
    while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
    if (out.size() > 200) out = out.substr(0, 200);
    if (out.empty()) out = "attachment" + std::to_string(k);
    std::string unique = out;
    for (int i = 1; used.count(unique); ++i) unique = std::to_string(i) + "_" + out;
    used.insert(unique);
    return unique;
}

std::string Body(libpff_item_t* msg, int (*size)(libpff_item_t*, size_t*, libpff_error_t**),
                 int (*get)(libpff_item_t*, uint8_t*, size_t, libpff_error_t**)) {
    return Utf8([&](size_t* n, libpff_error_t** e) { return size(msg, n, e); },
                [&](uint8_t* b, size_t n, libpff_error_t** e) { return get(msg, b, n, e); });
}

void DumpBodies(libpff_item_t* msg, const std::string& dir, const std::string& stem, bool html) {
    // `dir` is relative to the dump folder.
    std::string text =
        Body(msg, libpff_message_get_plain_text_body_size, libpff_message_get_plain_text_body);
    if (text.empty() && html)
        text = Body(msg, libpff_message_get_html_body_size, libpff_message_get_html_body);
    if (!text.empty()) SendFile(dir + "/" + stem + ".txt", text);
    std::string rtf = Body(msg, libpff_message_get_rtf_body_size, libpff_message_get_rtf_body);
    if (!rtf.empty()) SendFile(dir + "/" + stem + ".rtf", rtf);
}

void DumpAttachments(libpff_item_t* msg, const std::string& dir, const Options& o) {
    int count = 0;
    libpff_error_t* err = nullptr;
    if (libpff_message_get_number_of_attachments(msg, &count, &err) != 1) {
        if (err) libpff_error_free(&err);
        return;
    }
    if (count <= 0) return;
    const std::string adir = dir + "/" + pst::kAttachFolder;
    std::set<std::string> used;
    for (int k = 0; k < count; ++k) {
        libpff_item_t* att = nullptr;
        if (libpff_message_get_attachment(msg, k, &att, &err) != 1) {
            if (err) libpff_error_free(&err);
            continue;
        }
        int type = 0;
        libpff_attachment_get_type(att, &type, nullptr);
        std::string name = Utf8(
            [&](size_t* n, libpff_error_t** e) {
                return libpff_attachment_get_utf8_long_filename_size(att, n, e);
            },
            [&](uint8_t* b, size_t n, libpff_error_t** e) {
                return libpff_attachment_get_utf8_long_filename(att, b, n, e);
            });
        if (name.empty())
            name = Utf8(
                [&](size_t* n, libpff_error_t** e) {
                    return libpff_attachment_get_utf8_short_filename_size(att, n, e);
                },
                [&](uint8_t* b, size_t n, libpff_error_t** e) {
                    return libpff_attachment_get_utf8_short_filename(att, b, n, e);
                });
        if (type == LIBPFF_ATTACHMENT_TYPE_DATA) {
            // Streamed as it is read: an attachment is never held whole.
            sb::WriteFrame(g_out, sb::kFrameBegin, adir + "/" + SafeName(name, o.ascii7, used, k));
            std::vector<uint8_t> buf(sb::kMaxFramePayload);
            for (;;) {
                ssize_t n = libpff_attachment_data_read_buffer(att, buf.data(), buf.size(), nullptr);
                if (n <= 0) break;
                sb::WriteFrame(g_out, sb::kFrameText,
                               std::string_view(reinterpret_cast<const char*>(buf.data()),
                                                static_cast<size_t>(n)));
            }
            sb::WriteFrame(g_out, sb::kFrameEnd, {});
        } else if (type == LIBPFF_ATTACHMENT_TYPE_ITEM) {
            // An attached item (a forwarded message): its bodies as files.
            libpff_item_t* inner = nullptr;
            if (libpff_attachment_get_item(att, &inner, nullptr) == 1 && inner) {
                std::string stem =
                    SafeName(name.empty() ? "item" + std::to_string(k) : name, o.ascii7, used, k);
                DumpBodies(inner, adir, stem, o.html);
                libpff_item_free(&inner, nullptr);
            }
        }
        libpff_item_free(&att, nullptr);
    }
}

void DumpItem(libpff_item_t* msg, const std::string& folderPath, const std::string& dir,
              const Options& o) {
    std::string sender = EntryString(msg, LIBPFF_ENTRY_TYPE_MESSAGE_SENDER_NAME);
    std::string email = EntryString(msg, LIBPFF_ENTRY_TYPE_MESSAGE_SENDER_EMAIL_ADDRESS);
    if (!email.empty()) sender = sender.empty() ? email : sender + " <" + email + ">";
    uint64_t ft = 0;
    if (libpff_message_get_client_submit_time(msg, &ft, nullptr) != 1 || ft == 0)
        libpff_message_get_delivery_time(msg, &ft, nullptr);
    std::string meta;
    meta += "folder: " + OneLine(folderPath) + "\n";
    meta += "sender: " + OneLine(sender) + "\n";
    meta += "sent_to: " + OneLine(EntryString(msg, LIBPFF_ENTRY_TYPE_MESSAGE_DISPLAY_TO)) + "\n";
    meta += "sent_date: " + FileTime(ft) + "\n";
    meta += "subject: " + OneLine(EntryString(msg, LIBPFF_ENTRY_TYPE_MESSAGE_SUBJECT)) + "\n";
    DumpBodies(msg, dir, "body", o.html);
    if (o.attachments) DumpAttachments(msg, dir, o);
    // meta.txt last: an item folder without it is one the tool did not finish.
    SendFile(dir + "/" + pst::kMetaFile, meta);
}

// Walks the items depth first; `visit` gets the item number, the folder and
// its index there, and returns false to stop.
using Visit = std::function<bool(long long, libpff_item_t*, int, const std::string&)>;

bool Walk(libpff_item_t* folder, const std::string& path, long long& next, long long from,
          const Visit& visit, int depth, long long& folders) {
    // A damaged store can make its folder tree loop: depth and count are bounded.
    if (depth > 256) return true;  // folders do not nest this deep in a sound store
    if (++folders > kMaxFolders) {
        if (folders == kMaxFolders + 1)
            Line("pstdump: more than " + std::to_string(kMaxFolders) +
                 " folders, the rest skipped");
        return false;
    }
    int msgs = 0, subs = 0;
    libpff_folder_get_number_of_sub_messages(folder, &msgs, nullptr);
    if (next + msgs <= from) {
        next += msgs;  // skipped whole: nothing opened
    } else {
        for (int i = 0; i < msgs; ++i, ++next)
            if (next >= from && !visit(next, folder, i, path)) return false;
    }
    libpff_folder_get_number_of_sub_folders(folder, &subs, nullptr);
    for (int i = 0; i < subs; ++i) {
        libpff_item_t* sub = nullptr;
        if (libpff_folder_get_sub_folder(folder, i, &sub, nullptr) != 1 || !sub) continue;
        std::string name = FolderName(sub);
        bool go = Walk(sub, path.empty() ? name : path + "/" + name, next, from, visit, depth + 1,
                       folders);
        libpff_item_free(&sub, nullptr);
        if (!go) return false;
    }
    return true;
}

int Usage() {
    Line("usage: pstdump count <address-space bytes> <cpu seconds>");
    Line("       pstdump dump <address-space bytes> <cpu seconds> -i <block> [-h] [-a] [-7] "
         "[-r <item>]");
    return 2;
}

// Waits for the agent's answer to "continue?"; false unless it says go on.
bool GoOn(int inFd) {
    sb::Frame f;
    try {
        return sb::ReadFrame(inFd, f) && !f.data.empty() && f.data[0] == 'y';
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The tool's work after its containment: `argv` as main's, the store on
// `storeFd`, frames to `outFd`, answers from `inFd`. Returns the exit code
// (0 done, 1 the store unreadable or the dump stopped, 2 usage).
int PstDump(int argc, char** argv, int storeFd, int outFd, int inFd) {
    g_out = outFd;
    Options o;
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    if (mode == pst::kModeCount)
        o.count = true;
    else if (mode != pst::kModeDump)
        return Usage();
    o.cpuBudget = std::strtod(argv[3], nullptr) / 2;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-i" || a == "-r") {
            const char* v = next();
            if (!v) return Usage();
            (a == "-i" ? o.block : o.resume) = std::atoll(v);
        } else if (a == "-h") {
            o.html = true;
        } else if (a == "-a") {
            o.attachments = true;
        } else if (a == "-7") {
            o.ascii7 = true;
        } else {
            return Usage();
        }
    }
    if (!o.count && (o.block <= 0 || o.resume < 0)) return Usage();

    libpff_file_t* file = nullptr;
    libpff_error_t* err = nullptr;
    libpff_item_t* root = nullptr;
    libbfio_handle_t* io = StoreHandle(storeFd);
    if (!io) {
        Line("pstdump: the store is not a readable file");
        return 1;
    }
    if (libpff_file_initialize(&file, &err) != 1) {
        Line("pstdump: " + ErrText(err));
        libbfio_handle_free(&io, nullptr);
        return 1;
    }
    if (libpff_file_open_file_io_handle(file, io, LIBPFF_OPEN_READ, &err) != 1) {
        Line("pstdump: cannot open the store: " + ErrText(err));
        libpff_file_free(&file, nullptr);
        libbfio_handle_free(&io, nullptr);
        return 1;
    }
    if (libpff_file_get_root_folder(file, &root, &err) != 1 || !root) {
        if (err) libpff_error_free(&err);
        Line("Could not get root record");
        libpff_file_close(file, nullptr);
        libpff_file_free(&file, nullptr);
        libbfio_handle_free(&io, nullptr);
        return 1;
    }

    int rc = 0;
    long long folders = 0;
    if (o.count) {
        long long n = 0;
        Walk(
            root, "", n, LLONG_MAX,
            [](long long, libpff_item_t*, int, const std::string&) { return true; }, 0, folders);
        Line("Overall Count: " + std::to_string(n));
        Line("DONE");
    } else {
        Line(kHeader);
        Line(std::string("pstdump ") + kVersion + " (libpff " + libpff_get_version() + ")");
        long long inBlock = 0;
        bool stopped = false, ended = false;
        long long n = 0;
        Walk(
            root, "", n, o.resume,
            [&](long long item, libpff_item_t* folder, int idx, const std::string& path) {
                if (inBlock == o.block) {
                    if (o.cpuBudget > 0 && CpuSeconds() > o.cpuBudget) {
                        Line(std::to_string(item) + " restart");
                        ended = true;
                        return false;
                    }
                    Line(std::to_string(item) + " continue?");
                    if (!GoOn(inFd)) {
                        stopped = true;
                        return false;
                    }
                    inBlock = 0;
                }
                ++inBlock;
                libpff_item_t* msg = nullptr;
                if (libpff_folder_get_sub_message(folder, idx, &msg, nullptr) != 1 || !msg) {
                    Line("item " + std::to_string(item) + ": unreadable, skipped");
                    return true;
                }
                char name[32];
                std::snprintf(name, sizeof name, "%08lld", item);
                DumpItem(msg, path, name, o);
                libpff_item_free(&msg, nullptr);
                return true;
            },
            0, folders);
        if (stopped)
            rc = 1;
        else if (!ended)
            Line("DONE");
    }
    libpff_item_free(&root, nullptr);
    libpff_file_close(file, nullptr);
    libpff_file_free(&file, nullptr);
    libbfio_handle_free(&io, nullptr);
    return rc;
}

#ifndef TVX_PSTDUMP_NO_MAIN
int main(int argc, char** argv) {
    const int rc = sb::RunFramed("pstdump", [&] {
        if (argc < 4) {
            return PstDump(argc, argv, -1, 1, 0);
        } else {
            sb::Limits limits;
            limits.memoryBytes = std::strtoull(argv[2], nullptr, 10);
            limits.cpuSeconds = std::strtoull(argv[3], nullptr, 10);
            sb::Contain(limits);
            // Under the address-space limit a failed allocation is that limit.
            std::set_new_handler([] { std::_Exit(sb::kExitNoMemory); });
            tzset();  // the time zone is read before the filter refuses its file
            sb::InstallFilter();
            return PstDump(argc, argv, sb::kInputFd, 1, 0);
        }
    });
    // No exit handlers: a sanitizer's leak check would need calls the filter refuses.
    std::_Exit(rc);
}
#endif

// pstdump: dumps the items of an Outlook store (.pst/.ost) for the agent's
// PSTScan, a block at a time, through libpff. It runs as a process of its own
// so that a damaged store that crashes the reader does not take the agent
// down; the agent restarts it at the next block.
//
//   pstdump -c <store>
//       prints "Overall Count: <items>" and "DONE".
//   pstdump -i <block> -p <folder> [-h] [-a] [-7] [-r <item>] <store>
//       prints "PSTDUMP_v6" and its version (or "Could not get root record"),
//       then writes the items from <item> (default 0) into <folder>, one
//       sub-folder each; after every <block> items, when more are left, it
//       prints "<next item> continue?" and waits for a line starting with "y";
//       at the end it prints "DONE".
//
// Item folder: meta.txt (folder, sender, sent_to, sent_date, subject, one
// "key: value" a line), body.txt (plain text; with -h the HTML body when there
// is no plain text), body.rtf, and with -a attach/ with one file per attachment.
// -7 writes attachment names in 7-bit ASCII. Items are numbered depth first:
// each folder's items, then its sub-folders.
//
// The tool never prints item contents: only item numbers and protocol lines.
#include <fcntl.h>
#include <libpff.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

constexpr const char* kHeader = "PSTDUMP_v6";
constexpr const char* kVersion = "1.0";
// Bodies larger than this are not dumped (they would have to be held in memory).
constexpr size_t kMaxBody = 256u << 20;
// No sound store has more folders than this.
constexpr long long kMaxFolders = 1000000;

struct Options {
    bool count = false;
    long long block = 500;
    std::string out;
    bool html = false, attachments = false, ascii7 = false;
    long long resume = 0;
    std::string store;
};

void Line(const std::string& s) {
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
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

bool WriteFile(const std::string& path, const std::string& data) {
    tvx::platform::Handle h = tvx::platform::CreateNewFile(path, 0600);
    if (!h) return false;
    const bool written = tvx::platform::WriteAll(h.get(), data);
    return tvx::platform::CloseChecked(h) && written;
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
    std::string text =
        Body(msg, libpff_message_get_plain_text_body_size, libpff_message_get_plain_text_body);
    if (text.empty() && html)
        text = Body(msg, libpff_message_get_html_body_size, libpff_message_get_html_body);
    if (!text.empty()) WriteFile(dir + "/" + stem + ".txt", text);
    std::string rtf = Body(msg, libpff_message_get_rtf_body_size, libpff_message_get_rtf_body);
    if (!rtf.empty()) WriteFile(dir + "/" + stem + ".rtf", rtf);
}

void DumpAttachments(libpff_item_t* msg, const std::string& dir, const Options& o) {
    int count = 0;
    libpff_error_t* err = nullptr;
    if (libpff_message_get_number_of_attachments(msg, &count, &err) != 1) {
        if (err) libpff_error_free(&err);
        return;
    }
    if (count <= 0) return;
    const std::string adir = dir + "/attach";
    if (::mkdir(adir.c_str(), 0700) != 0) return;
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
            std::string path = adir + "/" + SafeName(name, o.ascii7, used, k);
            tvx::platform::Handle h = tvx::platform::CreateNewFile(path, 0600);
            if (h) {
                uint8_t buf[65536];
                for (;;) {
                    ssize_t n = libpff_attachment_data_read_buffer(att, buf, sizeof buf, nullptr);
                    if (n <= 0) break;
                    if (!tvx::platform::WriteAll(
                            h.get(), std::string_view(reinterpret_cast<const char*>(buf),
                                                      static_cast<size_t>(n))))
                        break;
                }
            }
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
    WriteFile(dir + "/meta.txt", meta);
}

// Walks the items depth first; `visit` gets the item number, the folder and
// its index there, and returns false to stop.
using Visit = std::function<bool(long long, libpff_item_t*, int, const std::string&)>;

bool Walk(libpff_item_t* folder, const std::string& path, long long& next, long long from,
          const Visit& visit, int depth) {
    // A damaged store can make its folder tree loop: depth and count are bounded.
    static long long folders = 0;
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
        bool go = Walk(sub, path.empty() ? name : path + "/" + name, next, from, visit, depth + 1);
        libpff_item_free(&sub, nullptr);
        if (!go) return false;
    }
    return true;
}

int Usage() {
    std::fputs(
        "usage: pstdump -c <store>\n"
        "       pstdump -i <block> -p <folder> [-h] [-a] [-7] [-r <item>] <store>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-c") {
            o.count = true;
        } else if (a == "-i" || a == "-r" || a == "-p") {
            const char* v = next();
            if (!v) return Usage();
            if (a == "-p")
                o.out = v;
            else if (a == "-i")
                o.block = std::atoll(v);
            else
                o.resume = std::atoll(v);
        } else if (a == "-h") {
            o.html = true;
        } else if (a == "-a") {
            o.attachments = true;
        } else if (a == "-7") {
            o.ascii7 = true;
        } else if (i == argc - 1) {
            o.store = a;
        } else {
            return Usage();
        }
    }
    if (o.store.empty() || (!o.count && (o.out.empty() || o.block <= 0 || o.resume < 0)))
        return Usage();

    libpff_file_t* file = nullptr;
    libpff_error_t* err = nullptr;
    libpff_item_t* root = nullptr;
    if (libpff_file_initialize(&file, &err) != 1) {
        Line("pstdump: " + ErrText(err));
        return 1;
    }
    if (libpff_file_open(file, o.store.c_str(), LIBPFF_OPEN_READ, &err) != 1) {
        Line("pstdump: cannot open the store: " + ErrText(err));
        libpff_file_free(&file, nullptr);
        return 1;
    }
    if (libpff_file_get_root_folder(file, &root, &err) != 1 || !root) {
        if (err) libpff_error_free(&err);
        Line("Could not get root record");
        libpff_file_close(file, nullptr);
        libpff_file_free(&file, nullptr);
        return 1;
    }

    int rc = 0;
    if (o.count) {
        long long n = 0;
        Walk(
            root, "", n, LLONG_MAX,
            [](long long, libpff_item_t*, int, const std::string&) { return true; }, 0);
        Line("Overall Count: " + std::to_string(n));
        Line("DONE");
    } else {
        Line(kHeader);
        Line(std::string("pstdump ") + kVersion + " (libpff " + libpff_get_version() + ")");
        long long inBlock = 0;
        bool stopped = false;
        long long n = 0;
        Walk(
            root, "", n, o.resume,
            [&](long long item, libpff_item_t* folder, int idx, const std::string& path) {
                if (inBlock == o.block) {
                    Line(std::to_string(item) + " continue?");
                    char answer[64];
                    if (!std::fgets(answer, sizeof answer, stdin) || answer[0] != 'y') {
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
                std::string dir = o.out + "/" + name;
                if (::mkdir(dir.c_str(), 0700) == 0)
                    DumpItem(msg, path, dir, o);
                else
                    Line("item " + std::to_string(item) + ": cannot make its folder");
                libpff_item_free(&msg, nullptr);
                return true;
            },
            0);
        if (!stopped)
            Line("DONE");
        else
            rc = 1;
    }
    libpff_item_free(&root, nullptr);
    libpff_file_close(file, nullptr);
    libpff_file_free(&file, nullptr);
    return rc;
}

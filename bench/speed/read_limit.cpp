// The read limit beside the file-system job: one thread walks the given
// folders and reads every regular file to its end in 1 MiB blocks, nothing
// else (no scanning, no records). Links are not followed.
//
//   read-limit FOLDER...   -> "files N bytes N seconds S"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 1 << 20;

struct Totals {
    long files = 0;
    long long bytes = 0;
};

void ReadTree(int parent, const char* name, std::vector<char>& buf, Totals& t) {
    const int dfd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (e->d_type == DT_DIR) {
            ReadTree(dfd, e->d_name, buf, t);
        } else if (e->d_type == DT_REG) {
            const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) t.bytes += n;
            ::close(fd);
            ++t.files;
        }
    }
    ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read-limit FOLDER...\n");
        return 2;
    }
    std::vector<char> buf(kBlock);
    Totals t;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i) ReadTree(AT_FDCWD, argv[i], buf, t);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("files %ld bytes %lld seconds %.6f\n", t.files, t.bytes, secs);
    return t.files > 0 ? 0 : 1;
}

#include "plugins/extconverter.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "config/errors.h"
#include "fsscan/scanengine.h"
#include "platform/error.h"
#include "platform/ipc.h"
#include "platform/process.h"

namespace tvx {

namespace {

// The tool's standard output; closing it reaps the tool, killing it when it
// does not end by itself shortly after its output was closed.
class ToolOutput : public FileObject {
public:
    explicit ToolOutput(platform::Process proc) : proc_(std::move(proc)) {}
    ~ToolOutput() override { close(); }
    size_t readinto(char* buf, size_t n) override {
        if (!proc_.Out()) throw TvxError("read from a closed tool output");
        size_t got = 0;
        if (!platform::ReadFromPipe(proc_.Out().get(), buf, n, got))
            throw std::system_error(errno, std::generic_category(), "reading tool output");
        pos_ += got;
        return got;
    }
    void seek(uint64_t) override { throw NotImplementedError("a tool's output cannot seek"); }
    uint64_t tell() override { return pos_; }
    void close() override {
        proc_.Out().reset();
        if (!proc_.Started()) return;
        // A tool whose output is closed gets SIGPIPE on its next write; give it
        // a moment to end, then kill it. Every wait here is bounded.
        if (!proc_.WaitFor(std::chrono::seconds(1))) proc_.KillAndWait();
    }

private:
    platform::Process proc_;
    uint64_t pos_ = 0;
};

// Starts the tool; returns the read end of its standard output.
std::unique_ptr<FileObject> StartTool(const std::string& exe,
                                      const std::vector<std::string>& argv) {
    TVX_FN();
    platform::SpawnOptions so;
    so.exe = exe;
    so.argv = argv;
    so.in = platform::Stdio::Null;
    so.out = platform::Stdio::Pipe;
    so.err = platform::Stdio::Null;
    try {
        return std::make_unique<ToolOutput>(platform::Spawn(so));
    } catch (const std::system_error& e) {
        throw TvxError(fmt::format("cannot start {}: {}", exe, platform::ErrorText(e.code().value())));
    }
}

}  // namespace

std::optional<std::string> FindOnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // Only absolute folders: "" or "." would run a tool from whatever
        // folder the process happens to be in.
        if (!dir.empty() && dir.front() == '/') {
            std::string full = dir + "/" + tool;
            if (platform::IsExecutableFile(full)) return full;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

PluginFn MakeExternalConverter(std::string marker, std::vector<std::string> tools,
                               std::vector<std::string> args) {
    return [marker, tools, args](ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
        TVX_FN();
        ScanContext child = ctx.extend(marker);
        std::optional<std::string> exe;
        std::string tool;
        for (const auto& t : tools)
            if ((exe = FindOnPath(t))) {
                tool = t;
                break;
            }
        if (!exe)
            throw NotImplementedError("ext cmd for [" + marker + "] only available on windows");
        auto name = w.fp().name();
        if (!name) throw TvxError(tool + " needs a named file, the stream has no name");
        // The tool sees its short name as argv[0], while execv gets the full path. The file's path
        // goes last, after the fixed arguments.
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(*name);
        engine.scan(child, std::make_unique<IOWrapperStream>(StartTool(*exe, argv)));
    };
}

}  // namespace tvx

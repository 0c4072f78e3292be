#include "plugins/document/docplugin.h"

#include <algorithm>
#include <memory>

#include "fsscan/scanengine.h"

namespace tvx {

void ScanTextChild(ScanEngine& engine, const ScanContext& ctx, const std::string& name,
                   std::string text) {
    ScanContext child = ctx.extend(name);
    engine.scan(child, std::make_unique<IOWrapperRewindable>(
                           std::make_unique<MemoryFile>(std::move(text)), IO_RANDOM_ACCESS));
}

std::string ReadBounded(IOWrapper& w, uint64_t limit, bool& truncated) {
    std::string out;
    truncated = false;
    while (out.size() < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk * 16, limit - out.size()));
        std::string more = w.fp().read(want);
        if (more.empty()) return out;
        out += more;
    }
    truncated = !w.fp().read(1).empty();
    return out;
}

}  // namespace tvx

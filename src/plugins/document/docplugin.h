// Pieces shared by the document plugins: handing converted text back to the
// engine, and reading a stream whole within a bound.
#pragma once

#include <cstdint>
#include <string>

#include "fsscan/iowrapper.h"
#include "fsscan/scancontext.h"

namespace tvx {

class ScanEngine;

/// Scans `text` as the object `name` inside `ctx`: an in-memory random-access
/// stream through the engine's full scan (peek, plugin choice, path report).
void ScanTextChild(ScanEngine& engine, const ScanContext& ctx, const std::string& name,
                   std::string text);

/// Reads the wrapper's stream from its current position, at most `limit`
/// bytes. `truncated` tells whether more was left.
std::string ReadBounded(IOWrapper& w, uint64_t limit, bool& truncated);

}  // namespace tvx

// Pieces shared by the mail plugins: the bracketed message summary, text
// clean-up of header values, GLib/GMime object handling, and the spooled copy
// of a decoded part that keeps memory bounded.
#pragma once

#include <glib-object.h>
#include <gmime/gmime.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsscan/iowrapper.h"

namespace tvx {

class ScanEngine;

namespace mail {

/// Releases a GObject reference.
struct GUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;

/// g_mime_init, once per process.
void InitGMime();

/// Valid UTF-8 as it is; every byte that is not part of a valid UTF-8
/// sequence is read as Latin-1. Mail headers and 8-bit properties carry any
/// code page, and reports must stay valid text.
std::string ToUtf8(std::string_view bytes);

/// "[from][to][date][subject]", each value cut to 41 characters; a missing
/// value is "unknown".
std::string MessageSummary(const std::optional<std::string>& from,
                           const std::optional<std::string>& to,
                           const std::optional<std::string>& date,
                           const std::optional<std::string>& subject);

/// A header's value as written (encoded words left alone), unfolded and
/// trimmed; none when the object has no such header.
std::optional<std::string> RawHeader(GMimeObject* obj, const char* name);

/// Reads up to n bytes into buf; 0 at the end. Throws on a read error.
using ChunkReader = std::function<size_t(char* buf, size_t n)>;

/// Copies what `read` gives, to its end, into a spooled temporary file: in
/// memory up to the engine's memory limit, then in `folder` (procured once by
/// the plugin from the engine's temporary space), whose size limit is checked
/// as the copy grows (a part that decodes to more than the limit ends with the
/// temp-space signal). Returns a level-3 wrapper standing at the first byte.
IOWrapperPtr SpoolCopy(ScanEngine& engine, const std::filesystem::path& folder,
                       const ChunkReader& read);

/// A level-3 wrapper around bytes held in memory.
IOWrapperPtr MemoryObject(std::string bytes);

/// A child name that stays below its parent: leading separators dropped,
/// "unknown" when nothing is left.
std::string SafeChildName(std::string name);

}  // namespace mail
}  // namespace tvx

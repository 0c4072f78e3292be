// Binding to the native scanning library libcorva: loading it from the
// application folder, its settings, and turning its 14-byte result records
// into hit mappings for the hit channel. The scan engine uses the same loader
// for the library's file-type detection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/corvafunctions.h"
#include "config/cfgtree.h"
#include "config/logging.h"
#include "platform/dynlib.h"

namespace tvx {

namespace corva {

/// A loaded libcorva: where it came from and its entry points.
struct Lib : CorvaFunctions {
    std::filesystem::path path;
    std::unique_ptr<platform::DynLib> handle;
};

using StrFn = char* (*)();

/// "libcorva." + "dll", "dylib" or "so" for the running system. Throws
/// NotImplementedError on a system that has no library name.
std::string LibFileName();

/// Application folder ("dirs"/"app" of `cfg`; the executable's folder when no
/// tree or no such entry is given) joined with LibFileName().
std::filesystem::path LibPath(const CfgTree* cfg);

/// Loads libcorva and resolves every entry point; logs its version on `log`
/// (debug) when given. The library stays loaded for the life of the process.
/// Throws TvxError naming the path and the loader's error when it fails.
std::shared_ptr<const Lib> load(const CfgTree* cfg, const logging::Logger* log = nullptr);

/// Calls a string function: null is the empty text; the library's string is
/// copied and handed back to CFree.
std::string call_str(const Lib& lib, StrFn func);

/// The library's file-type map (FileTypeNames parsed; keys are numbers).
/// Throws TvxError when the text is not a JSON object of number -> text.
std::map<int, std::string> FileTypeNamesMap(const Lib& lib);

/// File-type number of the first bytes of an object (at most INT_MAX bytes are looked at).
int FileTypeFromBuffer(const Lib& lib, std::string_view data);

}  // namespace corva

struct HitSource;

/// Receives the hits a CorvaBinding finds.
class HitSink {
public:
    virtual ~HitSink() = default;
    /// Takes one hit mapping; true when it was sent.
    virtual bool SendHitDict(nlohmann::json& hit) = 0;
    /// Takes one hit as the library reported it. By default its mapping is
    /// built (FullHitMapping) and handed to SendHitDict; a sink that writes
    /// records itself may skip the mapping.
    virtual bool SendHit(const HitSource& hit);
};

inline constexpr int MEG_5 = 5 * 1024 * 1024;  ///< result buffer bytes
inline constexpr size_t kHitRecordSize = CORVA_RECORD_SIZE;
inline constexpr int HTYPE_PAN = CORVA_HTYPE_PAN;
inline constexpr int HTYPE_TRACK2 = CORVA_HTYPE_TRACK2;
inline constexpr int STYPE_DEFAULT = CORVA_STYPE_DEFAULT;
inline constexpr int STYPE_PROPCARD = CORVA_STYPE_PROPCARD;
inline constexpr int STYPE_CUSTOMBIN = CORVA_STYPE_CUSTOMBIN;
inline constexpr int kDefaultContextLength = 80;

/// Hit type name of a record type ("PAN", "tt_track2"); throws TvxError otherwise.
std::string HTypeToStrType(int type);

/// Makes bytes 7-bit printable: every byte below 32 or above 127 becomes '_'.
void Hack7Bit(std::string& s);

/// Appends the decimal digits of a card-number match (bytes '0' to '9', in
/// order; everything else dropped): the hit's "val".
void AppendCardDigits(std::string& out, std::string_view match);

/// One decoded 14-byte result record.
struct HitRecord {
    int type = 0;
    int subtype = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t line = 0;
};

/// Decodes the record at `p` (little-endian, packed).
HitRecord DecodeHitRecord(const unsigned char* p);

/// One hit of one Scan call: the record, the buffer it points into and the
/// caller's fields.
struct HitSource {
    HitRecord rec;
    std::string_view buffer;
    int contextLength = kDefaultContextLength;
    const nlohmann::json& fields;
    /// Counts the binding's Scan calls: hits with the same number share
    /// their caller fields.
    uint64_t scan = 0;
};

/// The settings handed to ScanSettings, and the context length kept here.
struct ScanSettingsValues {
    std::string customBins;
    std::string propCardBins;
    std::string ignoreBins;
    int overscan = 0;
    int overscanCustom = 0;
    int contextLength = kDefaultContextLength;
};

/// Reads section "text_scanner". Throws ConfigError for a BIN list holding
/// non-ASCII text or a value that is not a list of texts or numbers.
ScanSettingsValues SettingsFromConfig(const CfgTree& cfg);

/// The bytes of its buffer a hit is reported with: the match and up to
/// `contextLength` bytes on each side, as [from, to).
struct HitContextSpan {
    size_t from, to;
};
HitContextSpan HitContext(const HitRecord& rec, size_t bufferSize, int contextLength);

/// Hit mapping of one record over `buffer` (before caller fields and Hack7Bit).
nlohmann::json HitMapping(const HitRecord& rec, std::string_view buffer, int contextLength);

/// The whole mapping a sink receives: HitMapping, the caller's fields laid
/// over it, then smatch, snip0 and snip1 made 7-bit printable.
nlohmann::json FullHitMapping(const HitSource& hit);

/// Hands buffers to libcorva and each hit to its parent.
class CorvaBinding {
public:
    /// Loads the library, allocates the result buffer and sends the settings.
    CorvaBinding(HitSink& parent, const CfgTree& cfg, bool justTesting = false);

    /// Scans one buffer; `fields` (an object) are the caller's fields copied
    /// into every hit, "ctx" naming the scanned object. Returns the hits
    /// delivered. Throws TvxError "Textscan error: ..." on a library error and
    /// PartialScanError "Testscan partial: ..." after delivering a partial result.
    int Scan(std::string_view buffer, const nlohmann::json& fields = nlohmann::json::object());

    /// Nothing to release: the library stays loaded.
    void Close() {}

    const corva::Lib& lib() const { return *lib_; }
    const ScanSettingsValues& settings() const { return settings_; }

private:
    HitSink& parent_;
    [[maybe_unused]] bool justTesting_;  // changes nothing in the binding
    std::shared_ptr<const corva::Lib> lib_;
    ScanSettingsValues settings_;
    std::vector<unsigned char> result_;
    std::string prevCtx_;
    uint64_t scans_ = 0;
};

}  // namespace tvx

// Every bound the agent puts on what it reads, in one place. Input from
// files, databases, helpers and the server is hostile until parsed: each of
// these keeps one such input within bounded memory and time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx {

// Card data

/// Shortest card number: shorter texts, buffers and database values are
/// never scanned, and shorter digit runs are never masked.
inline constexpr size_t kMinCardDigits = 13;

// Server and channels

/// Largest message the agent accepts from the server on the command channel.
inline constexpr int64_t kMaxServerMsgBytes = 32ll * 1024 * 1024;
/// Largest message a send-only socket (job messages, hit channel) takes in:
/// nothing is ever read there, so anything bigger than a ping drops the peer.
inline constexpr int64_t kMaxSendOnlyInboundBytes = 4096;
/// Deepest nesting of arrays and objects a JSON text may have.
inline constexpr size_t kMaxJsonDepth = 256;
/// Longest job identifier the job-state store keeps.
inline constexpr size_t kMaxJidLength = 32;

// Contained helpers

/// Largest payload of one frame between the agent and a contained helper.
inline constexpr size_t kMaxFramePayload = 1 << 16;
/// Longest line of the mail-store tool's output that is kept; the rest of a
/// longer line is dropped.
inline constexpr size_t kMaxPstToolLine = 65536;

// Documents

/// Largest part the XML plugins read into memory (uncompressed bytes). The
/// parsed tree of a part takes a few times its size.
inline constexpr uint64_t kMaxPackagePart = 64ull << 20;
/// Nested changes of state the RTF reader remembers. A group that changes no
/// state shares its parent's entry, so any depth of plain braces costs one;
/// past this many nested changes of state, deeper groups are counted, so
/// that braces still pair up, but leaving them restores nothing. A hostile
/// document costs no memory per brace.
inline constexpr size_t kMaxRtfGroupStates = 4096;

// Databases

/// Largest value (text or blob) one row may hand to the scan, in bytes, when
/// the preference `max_value_bytes` does not say otherwise. A larger value
/// fails the table with "string or blob too big" instead of being loaded whole.
inline constexpr int64_t kDefaultMaxValueBytes = 64LL * 1024 * 1024;
/// Rows whose hits were sent that a table without order keys remembers for a
/// retry; past it, a retry may send the hits of later rows again.
inline constexpr size_t kMaxHitRowDigests = 1000000;

}  // namespace tvx

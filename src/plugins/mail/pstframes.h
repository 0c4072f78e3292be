// The dump tool's output as PSTScan reads it: converter frames (see
// config/sandbox.h) on the tool's standard output.
//
//   kFrameLine <text>          a protocol or log line ("PSTDUMP_v6", the
//                              version, "<item> continue?", "DONE", ...)
//   kFrameBegin <item>/<file>  a dumped file starts; <file> is meta.txt,
//                              body.txt, body.rtf or attach/<name>
//   kFrameText <bytes>*        its content
//   kFrameEnd                  the file is complete
//
// Answers go to the tool's standard input as one kFrameText frame each.
// The store is the tool's descriptor 3; the tool writes nothing itself.
#pragma once

namespace tvx::pst {

inline constexpr char kFrameLine = 'L';

/// The tool's modes and the item folder's file names.
inline constexpr const char* kModeCount = "count";
inline constexpr const char* kModeDump = "dump";
inline constexpr const char* kMetaFile = "meta.txt";
inline constexpr const char* kAttachFolder = "attach";

}  // namespace tvx::pst

// Opening a name inside an open folder handle (NtCreateFile with a root
// directory), so nothing above the folder is looked up again (internal).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string_view>

#include "platform/handle.h"

namespace tvx::platform::win {

/// Opens `name` (one component) of folder `dir` with `access` and the
/// NtCreateFile `options`; with `reparseItself` (FILE_OPEN_REPARSE_POINT) a
/// reparse point is opened itself, never followed. Every sharing mode is
/// granted so other programs keep working. Invalid with errno.
Handle OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options,
                    bool reparseItself = true);

/// Whether a reparse point with `tag` stands for another name (a symbolic
/// link or a junction) rather than holding data of its own (deduplicated or
/// cloud files, which are read as the files they are).
inline bool IsLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

/// The reparse tag of open `h` (0 for none); false with errno.
bool ReparseTagOf(HANDLE h, DWORD& attributes, DWORD& tag);

}  // namespace tvx::platform::win

// The steps by which a helper process contains itself before it reads
// hostile input: an unprivileged account, no way to gain rights again,
// resource caps, and a system-call filter. Linux implements every step;
// elsewhere each step that cannot be taken throws, so nothing runs
// uncontained by mistake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tvx::platform {

/// A program that only the administrator or this process's own account can
/// change: a regular file, not writable by group or others. Empty when it
/// is; else why not ("missing", "not a trusted file (owner or rights)").
std::string UntrustedProgramReason(const std::filesystem::path& program);

/// When privileged: drops supplementary groups, then group and user to the
/// unprivileged account ("nobody"), and checks that they cannot be regained.
void DropPrivileges();

/// Neither this process nor what it starts can gain rights again.
void ForbidNewPrivileges();

/// Caps the address space (unless 0) and the CPU time (SIGXCPU at the soft
/// limit, a kill one second later), soft and hard alike and never above a
/// hard limit already set; no file may be written and no core dumped.
void CapResources(uint64_t addressSpaceBytes, uint64_t cpuSeconds);

/// A watcher thread ends the process with `exitCode` once its resident
/// memory passes `limit` (where the address space cannot be capped).
void WatchResidentMemory(uint64_t limit, int exitCode);

/// The filter: reading and writing open handles, memory management, time
/// and exit are allowed; opening or looking up files fails with EACCES;
/// signals only to itself; anything else ends the process. With
/// `sanitizerRuntime` also the few calls a sanitizer's runtime makes.
void InstallSystemCallFilter(bool sanitizerRuntime);

}  // namespace tvx::platform

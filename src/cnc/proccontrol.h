// Operating-system process control: a process's own CPU priority, Windows job
// objects that carry a priority class and a hard CPU-rate cap, and the list of
// process ids on the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cfgtree.h"

namespace tvx {

enum CpuLevel : int { CPU_LOW = 0, CPU_NORMAL = 1 };

/// Windows priority class of the process itself, by level.
inline constexpr std::array<uint32_t, 2> WINPRIO_VALUES = {64, 32};
/// Unix nice value, by level.
inline constexpr std::array<int, 2> NICE_VALUES = {10, 0};
/// Priority class bytes written into the job object's basic limits, by level.
inline constexpr std::array<std::array<uint8_t, 2>, 2> PRIO_BUF_BYTES = {{{64, 0}, {32, 0}}};

/// JobObjectBasicLimitInformation.
inline constexpr int BASIC_LIMIT_CLASS = 2;
/// JobObjectCpuRateControlInformation.
inline constexpr int CPU_RATE_CLASS = 15;
/// JOBOBJECT_CPU_RATE_CONTROL_ENABLE | JOBOBJECT_CPU_RATE_CONTROL_HARD_CAP.
inline constexpr uint32_t CPUCAP_CONTROLFLAGS = 5;

/// Size of the 64-bit JOBOBJECT_BASIC_LIMIT_INFORMATION record.
inline constexpr size_t kBasicLimitSize = 64;
/// JOB_OBJECT_LIMIT_PRIORITY_CLASS, written into LimitFlags.
inline constexpr uint8_t kLimitPriorityClassFlag = 0x20;

/// Level for a `cpu_priority` name ("LOW" or "NORMAL"); ConfigError otherwise.
CpuLevel CpuLevelFromName(const std::string& name);

/// Applies the `cpu_priority` of section "performance" to the calling
/// process; nothing when the section or the key is absent.
void PerProcessCpuControlCfg(const CfgTree& cfg);

/// Sets the calling process's own priority. On Unix the nice value is moved
/// to 10 (LOW) or 0 (NORMAL) from wherever it is. Throws std::system_error.
void PerProcessCpuControl(CpuLevel level);

/// Nice increment that takes a process from `current` to the level's value.
int NiceIncrement(int current, CpuLevel level);

/// The queried basic-limit record with the level's priority class and the
/// priority-class limit flag written in; every other byte is kept.
std::array<uint8_t, kBasicLimitSize> BasicLimitBuffer(
    const std::array<uint8_t, kBasicLimitSize>& queried, CpuLevel level);

/// The 8-byte CPU-rate record: ControlFlags 5, CpuRate = cap percent x 100,
/// both little-endian u32.
std::array<uint8_t, 8> CpuRateRecord(unsigned cpuCapPercent);

/// Windows job object handle; null where job objects are not used.
using JobObjectHandle = void*;

/// Puts process `pid` in a new job object with the level's priority class
/// and, when `cpuCap` is set and non-zero, a hard CPU-rate cap in percent.
/// Returns null when not on Windows or on Windows older than 6.2. The caller
/// owns the handle. Throws std::system_error when a kernel call fails.
JobObjectHandle JobObjectCpuControl(long pid, CpuLevel level = CPU_LOW,
                                    std::optional<unsigned> cpuCap = std::nullopt);

/// Kills every process in the job object (exit code 999) and closes the
/// handle. A null handle is ignored.
void TerminateJobObject(JobObjectHandle handle);

/// Ids of all processes on the machine.
std::vector<long> GetPids();

}  // namespace tvx

#include "cnc/proccontrol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "config/errors.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "platform/jobobject.h"
#include "platform/process.h"

#if defined(__APPLE__)
#include <libproc.h>
#endif

namespace tvx {

CpuLevel CpuLevelFromName(const std::string& name) {
    if (name == "LOW") return CPU_LOW;
    if (name == "NORMAL") return CPU_NORMAL;
    throw ConfigError(fmt::format(
        "cpu_priority '{}' in section [performance] is not valid: use \"LOW\" or \"NORMAL\"",
        name));
}

void PerProcessCpuControlCfg(const CfgTree& cfg) {
    TVX_FN();
    if (!prefs::Has(cfg, "performance", "cpu_priority")) return;
    PerProcessCpuControl(CpuLevelFromName(prefs::Text(cfg, "performance", "cpu_priority")));
}

int NiceIncrement(int current, CpuLevel level) { return NICE_VALUES.at(level) - current; }

void PerProcessCpuControl(CpuLevel level) {
    TVX_FN();
    if (plat::WINDOWS)
        platform::SetOwnPriorityClass(WINPRIO_VALUES.at(level));
    else
        platform::AdjustOwnNice(NiceIncrement(platform::OwnNice(), level));
}

std::array<uint8_t, kBasicLimitSize> BasicLimitBuffer(
    const std::array<uint8_t, kBasicLimitSize>& queried, CpuLevel level) {
    auto buf = queried;
    // LimitFlags lives at offset 16, PriorityClass at offset 56.
    buf[16] = kLimitPriorityClassFlag;
    buf[56] = PRIO_BUF_BYTES.at(level)[0];
    buf[57] = PRIO_BUF_BYTES.at(level)[1];
    return buf;
}

std::array<uint8_t, 8> CpuRateRecord(unsigned cpuCapPercent) {
    uint32_t rate = cpuCapPercent * 100u;
    std::array<uint8_t, 8> rec{};
    for (int i = 0; i < 4; ++i) {
        rec[i] = static_cast<uint8_t>((CPUCAP_CONTROLFLAGS >> (8 * i)) & 0xff);
        rec[4 + i] = static_cast<uint8_t>((rate >> (8 * i)) & 0xff);
    }
    return rec;
}

JobObjectHandle JobObjectCpuControl(long pid, CpuLevel level, std::optional<unsigned> cpuCap) {
    TVX_FN();
    if (!platform::JobObjectsSupported()) return nullptr;
    platform::JobObject job = platform::JobObject::Create();
    job.Assign(pid);
    const auto queried = job.Query(BASIC_LIMIT_CLASS, kBasicLimitSize);
    std::array<uint8_t, kBasicLimitSize> basic{};
    std::copy(queried.begin(), queried.end(), basic.begin());
    const auto limits = BasicLimitBuffer(basic, level);
    job.Set(BASIC_LIMIT_CLASS, limits.data(), limits.size());
    // The job's processes end when the agent's handle closes, however the
    // agent ends.
    job.KillOnClose();
    if (cpuCap && *cpuCap != 0) {
        job.Query(CPU_RATE_CLASS, 8);
        const auto rate = CpuRateRecord(*cpuCap);
        job.Set(CPU_RATE_CLASS, rate.data(), rate.size());
    }
    return platform::JobPointer(std::move(job));
}

void TerminateJobObject(JobObjectHandle handle) {
    if (!handle) return;
    if (!platform::JobObjectsSupported())
        throw NotImplementedError("TerminateJobObject: job objects exist on Windows only");
    // Closed whether or not the system ends the processes.
    platform::JobObject job = platform::JobFromPointer(handle);
    job.Terminate(999);
}

std::vector<long> GetPids() {
#if defined(__APPLE__)
    int n = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "proc_listpids");
    // The count may grow between the two calls: room for twice as many.
    std::vector<uint32_t> buf(2 * static_cast<size_t>(n));
    int bytes = proc_listpids(PROC_ALL_PIDS, 0, buf.data(),
                              static_cast<int>(buf.size() * sizeof(uint32_t)));
    if (bytes <= 0) throw std::system_error(errno, std::generic_category(), "proc_listpids");
    std::vector<long> pids;
    size_t count = std::min(buf.size(), static_cast<size_t>(bytes) / sizeof(uint32_t));
    for (size_t i = 0; i < count; ++i)
        if (buf[i] != 0) pids.push_back(static_cast<long>(buf[i]));
    return pids;
#elif defined(__linux__) || defined(_WIN32)
    return platform::ListProcessIds();
#else
    throw TvxError("No get pids for this OS");
#endif
}

}  // namespace tvx

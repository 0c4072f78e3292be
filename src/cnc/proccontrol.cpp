#include "cnc/proccontrol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "config/errors.h"
#include "config/prefreader.h"
#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
// psapi.h builds on windows.h.
#include <psapi.h>
#include <versionhelpers.h>
#endif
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
#if defined(_WIN32)
    if (!SetPriorityClass(GetCurrentProcess(), WINPRIO_VALUES.at(level)))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "SetPriorityClass");
#else
    platform::AdjustOwnNice(NiceIncrement(platform::OwnNice(), level));
#endif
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

#if defined(_WIN32)

namespace {
// Any zero or null result of a kernel call raises the thread's last error.
template <class T>
T ctwin_errcheck(T result, const char* what) {
    if (!result)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
    return result;
}
}  // namespace

JobObjectHandle JobObjectCpuControl(long pid, CpuLevel level, std::optional<unsigned> cpuCap) {
    TVX_FN();
    if (!IsWindows8OrGreater()) return nullptr;
    HANDLE proc =
        ctwin_errcheck(OpenProcess(MAXIMUM_ALLOWED, FALSE, static_cast<DWORD>(pid)), "OpenProcess");
    HANDLE job = CreateJobObjectW(nullptr, L"");
    if (!job) {
        DWORD err = GetLastError();
        CloseHandle(proc);
        throw std::system_error(static_cast<int>(err), std::system_category(), "CreateJobObject");
    }
    try {
        BOOL ok = AssignProcessToJobObject(job, proc);
        DWORD err = GetLastError();
        CloseHandle(proc);
        if (!ok)
            throw std::system_error(static_cast<int>(err), std::system_category(),
                                    "AssignProcessToJobObject");
        std::array<uint8_t, kBasicLimitSize> basic{};
        ctwin_errcheck(
            QueryInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(BASIC_LIMIT_CLASS),
                                      basic.data(), static_cast<DWORD>(basic.size()), nullptr),
            "QueryInformationJobObject(basic limits)");
        auto limits = BasicLimitBuffer(basic, level);
        ctwin_errcheck(
            SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(BASIC_LIMIT_CLASS),
                                    limits.data(), static_cast<DWORD>(limits.size())),
            "SetInformationJobObject(basic limits)");
        if (!cpuCap || *cpuCap == 0) return job;
        std::array<uint8_t, 8> rate{};
        ctwin_errcheck(
            QueryInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(CPU_RATE_CLASS),
                                      rate.data(), static_cast<DWORD>(rate.size()), nullptr),
            "QueryInformationJobObject(cpu rate)");
        rate = CpuRateRecord(*cpuCap);
        ctwin_errcheck(SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(CPU_RATE_CLASS),
                                               rate.data(), static_cast<DWORD>(rate.size())),
                       "SetInformationJobObject(cpu rate)");
        return job;
    } catch (...) {
        CloseHandle(job);
        throw;
    }
}

void TerminateJobObject(JobObjectHandle handle) {
    if (!handle) return;
    BOOL ok = ::TerminateJobObject(static_cast<HANDLE>(handle), 999);
    DWORD err = GetLastError();
    CloseHandle(static_cast<HANDLE>(handle));
    if (!ok)
        throw std::system_error(static_cast<int>(err), std::system_category(),
                                "TerminateJobObject");
}

std::vector<long> GetPids() {
    std::vector<DWORD> buf(1024);
    for (;;) {
        DWORD got = 0;
        ctwin_errcheck(
            EnumProcesses(buf.data(), static_cast<DWORD>(buf.size() * sizeof(DWORD)), &got),
            "EnumProcesses");
        size_t n = got / sizeof(DWORD);
        // A full buffer may have been cut short: try again with more room.
        if (n < buf.size()) return std::vector<long>(buf.begin(), buf.begin() + n);
        buf.resize(buf.size() * 2);
    }
}

#else  // job objects exist on Windows only

JobObjectHandle JobObjectCpuControl(long, CpuLevel, std::optional<unsigned>) { return nullptr; }

void TerminateJobObject(JobObjectHandle handle) {
    if (handle) throw NotImplementedError("TerminateJobObject: job objects exist on Windows only");
}

std::vector<long> GetPids() {
#if defined(__linux__)
    return platform::ListProcessIds();
#elif defined(__APPLE__)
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
#else
    throw TvxError("No get pids for this OS");
#endif
}

#endif

}  // namespace tvx

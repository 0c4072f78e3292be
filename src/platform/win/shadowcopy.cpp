#include "platform/shadowcopy.h"

#include <windows.h>

#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace {

std::wstring Quoted(const std::wstring& s) {
    // The program path and a run of drive letters: neither holds a quote.
    return L"\"" + s + L"\"";
}

}  // namespace

ShadowCopyTool::ShadowCopyTool(const std::string& exe, const std::string& arg) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, parentIn = nullptr, parentOut = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &parentIn, &inherit, 0)) ThrowError(SetErrnoFromSystem(), "pipe to " + exe);
    Handle ci(childIn);
    in_.reset(parentIn);
    if (!::CreatePipe(&parentOut, &childOut, &inherit, 0)) ThrowError(SetErrnoFromSystem(), "pipe from " + exe);
    Handle co(childOut);
    out_.reset(parentOut);
    // This process's ends stay here; the child gets exactly its two ends.
    ::SetHandleInformation(in_.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_.get(), HANDLE_FLAG_INHERIT, 0);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
        ThrowError(SetErrnoFromSystem(), "starting " + exe);
    HANDLE pass[] = {ci.get(), co.get()};
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, pass,
                                                    sizeof pass, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = ci.get();
    si.StartupInfo.hStdOutput = co.get();
    si.StartupInfo.hStdError = co.get();
    si.lpAttributeList = list;
    const std::wstring wexe = WideFromUtf8(exe);
    std::wstring cmd = Quoted(wexe) + L" " + WideFromUtf8(arg);
    PROCESS_INFORMATION pi{};
    const BOOL ok = listed && ::CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                               CREATE_NEW_CONSOLE | CREATE_SUSPENDED |
                                                   EXTENDED_STARTUPINFO_PRESENT,
                                               nullptr, nullptr, &si.StartupInfo, &pi);
    const int err = ok ? 0 : SetErrnoFromSystem();
    ::DeleteProcThreadAttributeList(list);
    if (!ok) ThrowError(err, "starting " + exe);
    process_.reset(pi.hProcess);
    Handle thread(pi.hThread);
    // The tool dies with this process, even when this one is ended outright.
    job_.reset(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job_ ||
        !::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &lim, sizeof lim) ||
        !::AssignProcessToJobObject(job_.get(), process_.get())) {
        const int e = SetErrnoFromSystem();
        ::TerminateProcess(process_.get(), 1);
        ThrowError(e, "tying " + exe + " to this process");
    }
    ::ResumeThread(thread.get());
}

ShadowCopyTool::~ShadowCopyTool() {
    Release();
    if (process_ && ::WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0)
        ::TerminateProcess(process_.get(), 1);
}

bool ShadowCopyTool::ReadLine(std::string& line) {
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        char buf[4096];
        DWORD n = 0;
        if (!out_ || !::ReadFile(out_.get(), buf, sizeof buf, &n, nullptr) || n == 0) {
            // The output ended: a last line without its line end still counts.
            if (pending_.empty()) return false;
            line.swap(pending_);
            pending_.clear();
            return true;
        }
        pending_.append(buf, n);
    }
}

void ShadowCopyTool::Release() {
    if (released_) return;
    released_ = true;
    if (!in_) return;
    DWORD n = 0;
    ::WriteFile(in_.get(), "k\r\n", 3, &n, nullptr);  // a tool already gone needs no release
    in_.reset();
}

std::optional<std::string> ResultCodeText(uint32_t code, std::string& why) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0) {
        why = win::SystemMessage(::GetLastError());
        return std::nullopt;
    }
    std::wstring w(text, n);
    ::LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    return Utf8FromWide(w);
}

}  // namespace tvx::platform

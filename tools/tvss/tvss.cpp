// tvss: the shadow-copy tool of the Windows file scan. Given drive letters
// ("CD"), it makes one shadow-copy set of those drives through the Volume
// Shadow Copy Service, prints
//   SUCCESS C\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7|D\\?\GLOBALROOT\...
// (each drive letter followed by its snapshot root) and holds the copies
// until a line starting with "k" arrives on its input (or the input ends);
// then it lets them go. A failure prints "ERROR 0x<result code> <step>".
// Lines before the answer are progress for the log.
#include <windows.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(HRESULT hr, const char* step) {
    std::printf("ERROR 0x%08lX %s\n", static_cast<unsigned long>(hr), step);
    std::fflush(stdout);
    return 1;
}

// Waits for an asynchronous step and gives its outcome.
HRESULT Finish(IVssAsync* async) {
    HRESULT hr = async->Wait(INFINITE);
    HRESULT state = S_OK;
    if (SUCCEEDED(hr)) hr = async->QueryStatus(&state, nullptr);
    async->Release();
    if (FAILED(hr)) return hr;
    return state == VSS_S_ASYNC_FINISHED ? S_OK : state;
}

std::string Narrow(const wchar_t* w) {
    std::string out;
    // Device object names are plain ASCII.
    for (; w && *w; ++w) out += static_cast<char>(*w < 128 ? *w : '?');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string letters = argc == 2 ? argv[1] : "";
    for (char c : letters)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) letters.clear();
    if (letters.empty()) return Fail(E_INVALIDARG, "arguments (give the drive letters, as CD)");

    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return Fail(hr, "CoInitializeEx");
    hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) return Fail(hr, "CoInitializeSecurity");

    IVssBackupComponents* vss = nullptr;
    hr = ::CreateVssBackupComponents(&vss);
    if (FAILED(hr)) return Fail(hr, "CreateVssBackupComponents");
    struct Releaser {
        IVssBackupComponents* p;
        // Copies made in the backup context go when their components do.
        ~Releaser() {
            p->Release();
            ::CoUninitialize();
        }
    } releaser{vss};

    IVssAsync* async = nullptr;
    if (FAILED(hr = vss->InitializeForBackup(nullptr))) return Fail(hr, "InitializeForBackup");
    if (FAILED(hr = vss->SetContext(VSS_CTX_BACKUP))) return Fail(hr, "SetContext");
    if (FAILED(hr = vss->SetBackupState(false, false, VSS_BT_COPY, false))) return Fail(hr, "SetBackupState");
    std::printf("gathering writer metadata\n");
    std::fflush(stdout);
    if (FAILED(hr = vss->GatherWriterMetadata(&async)) || FAILED(hr = Finish(async)))
        return Fail(hr, "GatherWriterMetadata");
    VSS_ID set{};
    if (FAILED(hr = vss->StartSnapshotSet(&set))) return Fail(hr, "StartSnapshotSet");
    std::vector<VSS_ID> ids;
    for (char c : letters) {
        wchar_t volume[] = {static_cast<wchar_t>(c), L':', L'\\', 0};
        VSS_ID id{};
        if (FAILED(hr = vss->AddToSnapshotSet(volume, GUID_NULL, &id))) return Fail(hr, "AddToSnapshotSet");
        ids.push_back(id);
    }
    if (FAILED(hr = vss->PrepareForBackup(&async)) || FAILED(hr = Finish(async)))
        return Fail(hr, "PrepareForBackup");
    std::printf("making shadow copies of %s\n", letters.c_str());
    std::fflush(stdout);
    if (FAILED(hr = vss->DoSnapshotSet(&async)) || FAILED(hr = Finish(async))) return Fail(hr, "DoSnapshotSet");

    std::string roots;
    for (size_t i = 0; i < ids.size(); ++i) {
        VSS_SNAPSHOT_PROP prop{};
        if (FAILED(hr = vss->GetSnapshotProperties(ids[i], &prop))) return Fail(hr, "GetSnapshotProperties");
        roots += (i ? "|" : "") + std::string(1, letters[i]) + Narrow(prop.m_pwszSnapshotDeviceObject);
        ::VssFreeSnapshotProperties(&prop);
    }
    std::printf("SUCCESS %s\n", roots.c_str());
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin))
        if (line[0] == 'k') break;
    if (SUCCEEDED(vss->BackupComplete(&async))) Finish(async);
    return 0;
}

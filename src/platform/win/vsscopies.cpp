// The copies themselves, in a file of their own: only the shadow-copy tool
// links it, and with it the VSS library.
#include <windows.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include "platform/paths.h"
#include "platform/shadowcopy.h"

namespace tvx::platform {

namespace {

// Waits for an asynchronous step and gives its outcome.
HRESULT Finish(IVssAsync* async) {
    HRESULT hr = async->Wait(INFINITE);
    HRESULT state = S_OK;
    if (SUCCEEDED(hr)) hr = async->QueryStatus(&state, nullptr);
    async->Release();
    if (FAILED(hr)) return hr;
    return state == VSS_S_ASYNC_FINISHED ? S_OK : state;
}

void Check(HRESULT hr, const char* step) {
    if (FAILED(hr)) throw ShadowCopyFailure(static_cast<uint32_t>(hr), step);
}

}  // namespace

struct ShadowCopySet::Impl {
    IVssBackupComponents* vss = nullptr;
    bool com = false;
    ~Impl() {
        // Copies made in the backup context go with their components.
        if (vss) vss->Release();
        if (com) ::CoUninitialize();
    }
};

ShadowCopySet::ShadowCopySet(const std::string& letters,
                             const std::function<void(const std::string&)>& progress)
    : impl_(std::make_unique<Impl>()) {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Check(hr, "CoInitializeEx");
    impl_->com = true;
    hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (hr != RPC_E_TOO_LATE) Check(hr, "CoInitializeSecurity");
    Check(::CreateVssBackupComponents(&impl_->vss), "CreateVssBackupComponents");
    IVssBackupComponents* vss = impl_->vss;
    IVssAsync* async = nullptr;
    Check(vss->InitializeForBackup(nullptr), "InitializeForBackup");
    Check(vss->SetContext(VSS_CTX_BACKUP), "SetContext");
    Check(vss->SetBackupState(false, false, VSS_BT_COPY, false), "SetBackupState");
    progress("gathering writer metadata");
    Check(vss->GatherWriterMetadata(&async), "GatherWriterMetadata");
    Check(Finish(async), "GatherWriterMetadata");
    VSS_ID set{};
    Check(vss->StartSnapshotSet(&set), "StartSnapshotSet");
    std::vector<VSS_ID> ids;
    for (char c : letters) {
        wchar_t volume[] = {static_cast<wchar_t>(c), L':', L'\\', 0};
        VSS_ID id{};
        Check(vss->AddToSnapshotSet(volume, GUID_NULL, &id), "AddToSnapshotSet");
        ids.push_back(id);
    }
    Check(vss->PrepareForBackup(&async), "PrepareForBackup");
    Check(Finish(async), "PrepareForBackup");
    progress("making shadow copies of " + letters);
    Check(vss->DoSnapshotSet(&async), "DoSnapshotSet");
    Check(Finish(async), "DoSnapshotSet");
    for (size_t i = 0; i < ids.size(); ++i) {
        VSS_SNAPSHOT_PROP prop{};
        Check(vss->GetSnapshotProperties(ids[i], &prop), "GetSnapshotProperties");
        roots_.emplace_back(letters[i], Utf8FromWide(prop.m_pwszSnapshotDeviceObject
                                                         ? prop.m_pwszSnapshotDeviceObject
                                                         : L""));
        ::VssFreeSnapshotProperties(&prop);
    }
}

ShadowCopySet::~ShadowCopySet() {
    IVssAsync* async = nullptr;
    if (impl_->vss && SUCCEEDED(impl_->vss->BackupComplete(&async))) Finish(async);
}

}  // namespace tvx::platform

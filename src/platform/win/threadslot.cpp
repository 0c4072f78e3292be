#include "platform/threadslot.h"

#include <windows.h>

#include <new>
#include <system_error>

#include "platform/error.h"

namespace tvx::platform {
namespace {

// A fiber-local slot's callback gets only the value: the value carries the
// slot's destroy function with it.
struct Cell {
    ThreadSlot::Destroy destroy;
    void* value;
};

void WINAPI DestroyCell(void* p) {
    auto* cell = static_cast<Cell*>(p);
    if (!cell) return;
    if (cell->value) cell->destroy(cell->value);
    delete cell;
}

[[noreturn]] void ThrowLast(const char* what) {
    throw std::system_error(ErrnoFromSystem(::GetLastError()), std::generic_category(), what);
}

}  // namespace

// Fiber-local storage, not TlsAlloc: its callback runs at every thread's end.
ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
    const DWORD index = ::FlsAlloc(DestroyCell);
    if (index == FLS_OUT_OF_INDEXES) ThrowLast("FlsAlloc");
    key_ = index;
}

void* ThreadSlot::Get() const noexcept {
    auto* cell = static_cast<Cell*>(::FlsGetValue(static_cast<DWORD>(key_)));
    return cell ? cell->value : nullptr;
}

void ThreadSlot::Set(void* value) {
    auto* cell = static_cast<Cell*>(::FlsGetValue(static_cast<DWORD>(key_)));
    if (cell) {
        cell->value = value;
        return;
    }
    if (!value) return;
    cell = new Cell{destroy_, value};
    if (!::FlsSetValue(static_cast<DWORD>(key_), cell)) {
        delete cell;
        ThrowLast("FlsSetValue");
    }
}

}  // namespace tvx::platform

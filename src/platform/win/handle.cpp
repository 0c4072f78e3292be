#include "platform/handle.h"

#include <windows.h>

namespace tvx::platform {

void Handle::reset(NativeHandle h) {
    if (h_ != InvalidNative() && h_ != h) ::CloseHandle(h_);
    h_ = Normal(h);
}

}  // namespace tvx::platform

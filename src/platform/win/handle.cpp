#include "platform/handle.h"

#include <windows.h>

#include "platform/win/pipeend.h"

namespace tvx::platform {

void Handle::reset(NativeHandle h) {
    if (h_ != InvalidNative() && h_ != h) {
        // A channel end's outstanding operations end before the handle does.
        detail::ReleasePipeEnd(h_);
        ::CloseHandle(h_);
    }
    h_ = Normal(h);
}

}  // namespace tvx::platform

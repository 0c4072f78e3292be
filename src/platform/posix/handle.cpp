#include "platform/handle.h"

#include <unistd.h>

namespace tvx::platform {

void Handle::reset(NativeHandle h) {
    if (h_ >= 0 && h_ != h) ::close(h_);
    h_ = Normal(h);
}

}  // namespace tvx::platform

#include "platform/shadowcopy.h"

namespace tvx::platform {

struct ShadowCopySet::Impl {};

// E_NOTIMPL: there is no shadow-copy service here.
ShadowCopySet::ShadowCopySet(const std::string&, const std::function<void(const std::string&)>&) {
    throw ShadowCopyFailure(0x80004001, "shadow copies (only on Windows)");
}
ShadowCopySet::~ShadowCopySet() = default;

}  // namespace tvx::platform

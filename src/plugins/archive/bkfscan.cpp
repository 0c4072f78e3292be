// BkfScan: a tape-format backup turned into a tar stream by mtftar, scanned
// as "[bkf]" (the tar plugin opens it in turn).
#include "fsscan/plugins.h"
#include "plugins/extconverter.h"

namespace tvx {

TVX_REGISTER_PLUGIN(BkfScan, IO_NAMED_FILE, true,
                    MakeExternalConverter("[bkf]", {"mtftar"}, {"-f"}), .extensions = {".bkf"});

}  // namespace tvx

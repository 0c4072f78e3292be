// DbfScan: a dBASE table listed as text by dbfdump, scanned as "[dbf]".
// Debian installs that tool (from the XBase Perl modules) as dbf_dump.
#include "fsscan/plugins.h"
#include "plugins/extconverter.h"

namespace tvx {

TVX_REGISTER_PLUGIN(DbfScan, IO_NAMED_FILE, true,
                    MakeExternalConverter("[dbf]", {"dbfdump", "dbf_dump"}, {}),
                    .extensions = {".dbf"});

}  // namespace tvx

// Build information fixed at build time (version, platform tag, time, commit).
#pragma once

#include <string>

namespace tvx::buildinfo {

extern const std::string VRELEASE;    ///< "5.16.41-linux-intel"
extern const std::string VDESC;       ///< same as VRELEASE
extern const std::string VBUILDTIME;  ///< YYYYMMDDhhmm
extern const std::string VGIT;        ///< 40 hex digits of the source commit
extern const std::string VLINE;       ///< title, three blanks, (branch commit17 date)
extern const std::string VBANNER;     ///< title, underline, branch commit17 date

}  // namespace tvx::buildinfo

/*
 * Joins the macros of the generated header into the version, build and banner strings during
 * static initialisation; definitions run from top to bottom, so each piece must stay above the
 * strings that use it.
 */
#include "startup/buildinfo.h"

#include "buildinfo_gen.h"

namespace tvx::buildinfo {
namespace {

const std::string kTitle = std::string("Tarvex Agent ") + TVX_VERSION + "-" + TVX_PLATFORM_TAG;
// Keeps the YYYYMMDD part of a YYYYMMDDhhmm build time.
const std::string kBuildDate = std::string(TVX_BUILD_TIME).substr(0, 8);
const std::string kSourceLine =
    std::string(TVX_GIT_BRANCH) + " " + std::string(TVX_GIT_COMMIT).substr(0, 17) + " " + kBuildDate;

}  // namespace

const std::string VRELEASE = std::string(TVX_VERSION) + "-" + TVX_PLATFORM_TAG;
const std::string VDESC = VRELEASE;
const std::string VBUILDTIME = TVX_BUILD_TIME;
const std::string VGIT = TVX_GIT_COMMIT;
const std::string VLINE = kTitle + "   (" + kSourceLine + ")";
const std::string VBANNER = kTitle + "\n" + std::string(kTitle.size(), '=') + "\n" + kSourceLine;

}  // namespace tvx::buildinfo

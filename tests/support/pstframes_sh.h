// Shell functions that speak the dump tool's framed output, for stand-ins of
// pstdump written as /bin/sh scripts (tests and benchmarks):
//   frame TYPE LENGTH   a frame header (the payload follows)
//   line TEXT           a line frame
//   sendfile REL DATA   a dumped file REL with DATA as its content
#pragma once

namespace tvxtest {

// Lengths as octal escapes worked out by arithmetic: no process per frame.
inline constexpr const char* kPstFramesSh = R"SH(frame() {
  fl=$2; b0=$((fl & 255)); b1=$((fl >> 8 & 255)); b2=$((fl >> 16 & 255)); b3=$((fl >> 24 & 255))
  printf "$1\\$(( (b0>>6)*100 + (b0>>3&7)*10 + (b0&7) ))\\$(( (b1>>6)*100 + (b1>>3&7)*10 + (b1&7) ))\\$(( (b2>>6)*100 + (b2>>3&7)*10 + (b2&7) ))\\$(( (b3>>6)*100 + (b3>>3&7)*10 + (b3&7) ))"
}
line() { frame L ${#1}; printf %s "$1"; }
sendfile() { frame B ${#1}; printf %s "$1"; frame T ${#2}; printf %s "$2"; frame E 0; }
)SH";

}  // namespace tvxtest

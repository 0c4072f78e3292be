# Sourced by the scripts that build Debian source packages (apt-get source):
# debsrc_setup adds the source entries once, in one file of our own, and
# updates the package lists when it did. Sets DEBSRC_UPDATED=1 then.
debsrc_setup() {
  local sudo="" file=/etc/apt/sources.list.d/tarvex-src.sources
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBSRC_UPDATED=0
  [ -f "$file" ] && return 0
  $sudo tee "$file" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo apt-get update -q
  DEBSRC_UPDATED=1
}

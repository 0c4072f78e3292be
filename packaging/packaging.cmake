# Debian package "tarvex-agent": the agent, libcorva.so and the external tools
# under /opt/brinvale (the agent's packaged layout: data in /opt/brinvale/var),
# a sample configuration and the systemd unit. Built by scripts/package
# (cpack in the build folder). The development collector is not packaged.

# cpack installs what the build already made; it must not build every target
# (the tests) first. scripts/package builds the packaged targets itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(TVX_PKG_APPDIR opt/brinvale)
install(TARGETS tarvexagent RUNTIME DESTINATION ${TVX_PKG_APPDIR} COMPONENT agent)
install(TARGETS corva LIBRARY DESTINATION ${TVX_PKG_APPDIR} COMPONENT agent)
install(TARGETS tvx-convert RUNTIME DESTINATION ${TVX_PKG_APPDIR} COMPONENT agent)
# External tools the plugins call, when the build puts them in bin/ext-plugins/linux.
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/ext-plugins/ DESTINATION ${TVX_PKG_APPDIR}/ext-plugins
  USE_SOURCE_PERMISSIONS OPTIONAL COMPONENT agent)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarvexagent.cfg.sample DESTINATION ${TVX_PKG_APPDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT agent)
# /lib, not /usr/lib: where Debian 12 keeps packaged units.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarvex-agent.service DESTINATION lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT agent)

# Debian packages the external tools come from (plugins add theirs here).
set(TVX_DEB_RECOMMENDS "" CACHE STRING "Recommends: of the tarvex-agent package (comma-separated)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brinvale)
set(CPACK_PACKAGE_CONTACT "Tarvex agent developers <tarvex-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvex scan agent: finds payment card data at rest")
set(CPACK_PACKAGE_DESCRIPTION
  "Runs unattended, takes scan jobs from a Tarvex server, finds card numbers and track-2 data in files and databases and reports them sealed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarvex-agent_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the binaries' libraries
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${TVX_DEB_RECOMMENDS}")
# gzip: the package builds in a second or two; xz takes far longer for little gain.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Readers of the office-package plugins; PDF (poppler) and legacy
# spreadsheets (FreeXL) are optional parts (cmake/optional.cmake).
pkg_check_modules(TVX_DOC_LIBS REQUIRED IMPORTED_TARGET pugixml libzip)
target_link_libraries(tvx_plugins PUBLIC PkgConfig::TVX_DOC_LIBS)
# The legacy spreadsheet reader runs in tvx-convert; the plugins keep the
# shared conversion code and need the helper built beside them.
target_link_libraries(tvx_plugins PUBLIC tvx_convert)
add_dependencies(tvx_plugins tvx-convert)

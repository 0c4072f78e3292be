# Readers of the document plugins (PDF, office packages, legacy spreadsheets).
pkg_check_modules(TVX_DOC_LIBS REQUIRED IMPORTED_TARGET poppler-cpp pugixml libzip freexl)
target_link_libraries(tvx_plugins PUBLIC PkgConfig::TVX_DOC_LIBS)

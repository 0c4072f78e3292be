# Readers of the mail plugins: GMime for mailboxes and message headers, libgsf
# for Outlook compound files. (Outlook stores go through tools/pstdump.)
pkg_check_modules(TVX_MAIL_LIBS REQUIRED IMPORTED_TARGET gmime-3.0 libgsf-1)
target_link_libraries(tvx_plugins PUBLIC PkgConfig::TVX_MAIL_LIBS)

# The mail plugins (GMime for mailboxes and message headers, libgsf for Outlook
# compound files, tools/pstdump for Outlook stores) are the optional part MAIL
# (cmake/optional.cmake), which links their libraries.

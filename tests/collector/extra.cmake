# The collector tests run the real executable and test its parts directly.
add_dependencies(test_collector tarvex-collector)
target_link_libraries(test_collector PRIVATE tvx_collector)

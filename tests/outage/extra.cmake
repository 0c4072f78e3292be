# The outage test runs the agent against the development collector, which it stops and restarts.
add_dependencies(test_outage tarvex-collector)
target_link_libraries(test_outage PRIVATE SQLite::SQLite3)

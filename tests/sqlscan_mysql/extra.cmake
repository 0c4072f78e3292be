# The job test runs the development collector as the server.
add_dependencies(test_sqlscan_mysql tarvex-collector)

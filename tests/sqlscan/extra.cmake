# The end-to-end test runs the development collector as the server.
add_dependencies(test_sqlscan tarvex-collector)

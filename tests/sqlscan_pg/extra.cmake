# The collector is the server of the end-to-end job test.
add_dependencies(test_sqlscan_pg tarvex-collector)

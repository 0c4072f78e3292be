# Integration tests run the agent against the development collector.
add_dependencies(test_cncagent tarvex-collector)

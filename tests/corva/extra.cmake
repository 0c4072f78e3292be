# The library is loaded with dlopen from the bin folder, never linked.
add_dependencies(test_corva corva)
# The same tests once more on the baseline (SSE2) scanner, which the library
# would pick on a processor without AVX2.
gtest_discover_tests(test_corva TEST_PREFIX "sse2." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 ENVIRONMENT "CORVA_SCAN_IMPL=sse2")

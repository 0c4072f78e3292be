# The library is loaded with dlopen from the bin folder, never linked.
add_dependencies(test_corva corva)
# The same tests once more on the baseline (SSE2) scanner, which the library
# would pick on a processor without AVX2.
tvx_discover_tests(test_corva corva TEST_PREFIX "sse2."
  PROPERTIES ENVIRONMENT "CORVA_SCAN_IMPL=sse2")

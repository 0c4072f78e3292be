# The package test makes the .deb from this build tree's binaries with cpack
# and runs a job against the development collector.
add_dependencies(test_packaging tarvex-collector)
target_compile_definitions(test_packaging PRIVATE
  TVX_CPACK_EXE="${CMAKE_CPACK_COMMAND}"
  TVX_CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
  TVX_PROJECT_VERSION="${PROJECT_VERSION}")

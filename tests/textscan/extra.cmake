# A stand-in libcorva in a folder of its own, for the binding's error paths.
add_library(fakecorva SHARED ${CMAKE_CURRENT_SOURCE_DIR}/textscan/fake/fakecorva.c)
set_target_properties(fakecorva PROPERTIES OUTPUT_NAME corva C_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fakecorva)
add_dependencies(test_textscan fakecorva)
target_compile_definitions(test_textscan PRIVATE
  TVX_FAKE_CORVA_DIR="${CMAKE_BINARY_DIR}/bin/fakecorva")

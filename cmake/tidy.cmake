# `tidy`: clang-tidy with the checks of .clang-tidy over the library sources, using this build's
# compile_commands.json. Fails on any finding.
find_program(KZR_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
if(KZR_CLANG_TIDY)
  get_target_property(kzr_tidy_sources kzr_objects SOURCES)
  add_custom_target(tidy
    COMMAND ${KZR_CLANG_TIDY} -p ${CMAKE_BINARY_DIR} --quiet ${kzr_tidy_sources}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "clang-tidy on the library sources"
    VERBATIM)
endif()

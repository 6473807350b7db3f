# Values fixed when the build is configured: the source revision and the folders the
# diagnostic texts cut file names against.
execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                OUTPUT_VARIABLE VORNAK_COMMIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT VORNAK_COMMIT_HASH MATCHES "^[0-9a-f]+$")
  # Not a git checkout (a source archive): a fixed id that no commit has.
  set(VORNAK_COMMIT_HASH "0000000000000000000000000000000000000000")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_info.h.in"
               "${PROJECT_BINARY_DIR}/generated/vornak/build_info.h" @ONLY)
add_library(vornak_build_info INTERFACE)
target_include_directories(vornak_build_info INTERFACE "${PROJECT_BINARY_DIR}/generated")

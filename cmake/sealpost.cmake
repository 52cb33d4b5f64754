# sealpost_library(<name> SOURCES ... [DEPS ...])
# One library per unit folder; the include root is src/, so headers are
# included as "stop/group.h".
function(sealpost_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
endfunction()

# sealpost_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered with CTest; tests run from the build tree
# and find the sealpost binary through SEALPOST_BINARY.
function(sealpost_test name)
  # RESOURCE_LOCK: tests that share something outside their own files (the
  # build tree, say) and so must not run at the same time.
  cmake_parse_arguments(arg "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SEALPOST_BINARY="$<TARGET_FILE:sealpost>"
    SEALPOST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} sealpost)
  include(GoogleTest)
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(lock)
  if(arg_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABELS}" ${lock})
endfunction()

# Helpers shared by the folder build files.
#
# qb_library(<target> DEPENDS <libs...>)
#   A static library of every .cpp in the calling folder. Headers are included
#   from the source root ("foundation/pools.h").
function(qb_library target)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A layer without sources yet: its dependants still link through it.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
endfunction()

# qb_tests(<label> [NAME <target>] DEPENDS <libs...>)
#   One test executable (test_<label>, or <target>) of every .cpp in the
#   calling folder, registered with ctest under <label>.
function(qb_tests label)
  cmake_parse_arguments(ARG "" "NAME" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${label})
  if(ARG_NAME)
    set(target ${ARG_NAME})
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # Every test program may use the tests' shared helpers (tests/support).
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} qb_test_support GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QB_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

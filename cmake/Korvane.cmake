# Shared build rules.
#
# Layout rule for every component folder DIR:
#   DIR/*.cpp              the component's sources (main.cpp is the program entry, if any)
#   DIR/tests/*_test.cpp   one GoogleTest executable per file, registered with ctest
#   DIR/bench/*_bench.cpp  one Google Benchmark executable per file (built, never run by ctest)

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KORVANE_SANITIZE})
  # Undefined behaviour ends the program at its first report instead of running on.
  if(KORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    add_link_options(-fno-sanitize-recover=undefined)
  endif()
endif()

function(korvane_target_defaults target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# korvane_library(NAME DIR [LINK libs...]): a static library of DIR/*.cpp without main.cpp.
function(korvane_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  korvane_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# korvane_program(NAME DIR [LINK libs...]): DIR/main.cpp as the executable NAME.
function(korvane_program name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT EXISTS ${dir}/main.cpp)
    return()
  endif()
  add_executable(${name} ${dir}/main.cpp)
  korvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
endfunction()

# korvane_tests(DIR [LINK libs...] [SERIAL names...]): DIR/tests/*_test.cpp, each its own test
# program. The programs named under SERIAL (file names without .cpp) stream audio in real time and
# judge dropouts, so ctest runs their tests alone rather than beside the rest of the suite.
function(korvane_tests dir)
  cmake_parse_arguments(ARG "" "" "LINK;SERIAL" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" prefix ${rel})
  # The folder's test support is compiled once and linked whole into each of its test programs.
  set(support_lib "")
  if(support)
    set(support_lib ${prefix}_test_support)
    add_library(${support_lib} OBJECT ${support})
    korvane_target_defaults(${support_lib})
    target_link_libraries(${support_lib} PUBLIC ${ARG_LINK} GTest::gtest GTest::gmock)
  endif()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${prefix}_${n})
    add_executable(${exe} ${t})
    korvane_target_defaults(${exe})
    target_link_libraries(${exe} PRIVATE ${support_lib} ${ARG_LINK} GTest::gtest GTest::gmock
      GTest::gtest_main)
    set(serial FALSE)
    if(n IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES RUN_SERIAL ${serial})
  endforeach()
endfunction()

# korvane_benches(DIR [LINK libs...]): DIR/bench/*_bench.cpp, each its own benchmark program.
function(korvane_benches dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*_bench.cpp)
  foreach(b ${benches})
    get_filename_component(n ${b} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" prefix ${rel})
    add_executable(${prefix}_${n} ${b})
    korvane_target_defaults(${prefix}_${n})
    target_link_libraries(${prefix}_${n} PRIVATE ${ARG_LINK} benchmark::benchmark)
  endforeach()
endfunction()

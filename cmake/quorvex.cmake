# quorvex_strict(TARGET)
#   Warnings are errors in the target's sources (with QUORVEX_WERROR, the default).
#   Every target of the project's own code goes through it; code generated from
#   someone else's templates (protobuf's .pb.cc) opts out per source with -Wno-error.
function(quorvex_strict target)
  if(QUORVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorvex_module(NAME SOURCES ... DEPS ...)
#   One library per module: target quorvex_<NAME>, alias quorvex::<NAME>.
#   Headers are included as "<module>/<file>.h" from src/.
function(quorvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quorvex_${name} STATIC ${M_SOURCES})
  add_library(quorvex::${name} ALIAS quorvex_${name})
  target_include_directories(quorvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(quorvex_${name} PUBLIC ${M_DEPS})
  quorvex_strict(quorvex_${name})
endfunction()

# quorvex_tsan_executable(TARGET)
#   Under QUORVEX_TSAN: links the C11 threads shim (cmake/tsan/c11_threads.c) into an
#   executable and exports its symbols, so that librdkafka's threads and locks are
#   ones ThreadSanitizer sees. Nothing otherwise.
function(quorvex_tsan_executable target)
  if(QUORVEX_TSAN)
    target_link_libraries(${target} PRIVATE quorvex_tsan_c11_threads)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

# quorvex_test(NAME SOURCES ... DEPS ... [LABEL unit|integration] [TIMEOUT s])
#   A GoogleTest executable registered with CTest, one CTest entry per test case.
function(quorvex_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quorvex_strict(${name})
  quorvex_tsan_executable(${name})
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quorvex_fuzz(NAME SOURCES ... DEPS ... CORPUS dir)
#   A libFuzzer target. Under clang with QUORVEX_FUZZ it fuzzes (scripts/fuzz runs
#   it); otherwise it links a small main that replays the seed corpus, and CTest
#   runs that replay. NAME is the base name of its source and of its corpus.
function(quorvex_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  quorvex_strict(${name})
  quorvex_tsan_executable(${name})
  if(QUORVEX_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# quorvex_bench(NAME SOURCES ... DEPS ...)
#   A Google Benchmark executable (sources usually under bench/). CTest runs it
#   once briefly so it keeps compiling and running; figures come from running it by hand.
function(quorvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVEX_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  quorvex_strict(${name})
  quorvex_tsan_executable(${name})
  add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name}_smoke PROPERTIES LABELS bench TIMEOUT 300)
endfunction()

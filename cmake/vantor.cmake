# Shared build settings for the project's own targets.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(VANTOR_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# Warnings are errors in our own code only; third-party headers are system includes.
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports impossible overlaps inside std::string copies at -O3 (its -Wrestrict
# false positives); they stay visible as warnings but do not fail the optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vantor_warnings INTERFACE -Wno-error=restrict)
endif()

# Asio keeps freed coroutine frames and handler blocks per thread for reuse; a request
# runs a dozen nested coroutines, far more than the library's default of two blocks per
# kind, so the rest would go to malloc and free on every request. Every translation
# unit must see the same value.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32)

if(VANTOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VANTOR_TSAN)
  # -Wno-tsan: Asio uses std::atomic_thread_fence, which GCC warns is not modelled by TSan.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# vantor_library(NAME SOURCES ... DEPS ...): a static library of the project.
function(vantor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vantor_warnings)
endfunction()

# vantor_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(vantor_test name)
  if(NOT VANTOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        vantor_warnings)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "VANTOR_BUILD_DIR=${PROJECT_BINARY_DIR};VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# vantor_bench(NAME SOURCES ... DEPS ...): a Google Benchmark micro-benchmark.
if(VANTOR_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
function(vantor_bench name)
  if(NOT VANTOR_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main
                                        vantor_warnings)
endfunction()

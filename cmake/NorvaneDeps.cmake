# Dependencies come from Debian 12 packages (scripts/install-deps.sh).
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url system)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Boost.Stacktrace with file:line resolution through libbacktrace (shipped with gcc).
add_library(norvane_stacktrace INTERFACE)
target_compile_definitions(norvane_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(norvane_stacktrace INTERFACE backtrace dl)

# The programs (not the libraries or tests) allocate through jemalloc: job
# records and log lines are made on network threads and freed on job threads,
# which glibc's per-thread arenas handle poorly (about a third more job
# submissions a second in bench/http_load.sh). Not with the sanitizers, which
# bring their own allocator.
add_library(norvane_malloc INTERFACE)
if(NORVANE_JEMALLOC AND NOT NORVANE_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(norvane_malloc INTERFACE PkgConfig::JEMALLOC)
endif()

# Helper: a project library built from every .cpp below a folder.
function(norvane_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()

function(norvane_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# Helper: a GoogleTest executable for one layer, every .cpp of the folder,
# each test labelled with the layer name for `ctest -L`.
function(norvane_test_layer label dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(tests_${label} ${_srcs})
  target_link_libraries(tests_${label} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(tests_${label} PRIVATE NORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(tests_${label} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

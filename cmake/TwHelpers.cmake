# Common compile options for everything we build.
add_library(tw_options INTERFACE)
# Headers are included by their folder ("foundation/Value.h"), in the tree and once installed. The
# warning flags are ours alone; a host that links the installed package does not inherit them.
target_include_directories(tw_options INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tw>)
target_compile_features(tw_options INTERFACE cxx_std_20)
target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough>)
if(TW_WERROR)
  target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-Werror>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  # GCC 12's optimiser reports std::string and std::variant internals as overlapping or
  # uninitialised (known false positives at -O2/-O3); they would fail every optimised build.
  target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-Wno-restrict -Wno-maybe-uninitialized>)
endif()
if(TW_SANITIZE)
  target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-fsanitize=address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer>)
  # Sanitized static libraries need the sanitizer runtimes wherever they are linked, installed too.
  target_link_options(tw_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(TW_SANITIZE_THREAD)
  target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-fsanitize=thread -fno-omit-frame-pointer>)
  target_link_options(tw_options INTERFACE -fsanitize=thread)
endif()
if(TW_FUZZ)
  target_compile_options(tw_options INTERFACE $<BUILD_INTERFACE:-fsanitize=fuzzer-no-link>)
endif()

# tw_subsystem(<name> [DEPS ...]): one static library from the .cpp files of the folder
# (recursively, tests and sim/ folders excluded: the simulation is tw_sim's); an interface library
# while the folder has no sources yet.
function(tw_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "(^|/)sim/")
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(srcs)
    add_library(tw_${name} STATIC ${srcs})
    target_link_libraries(tw_${name} PUBLIC tw_options ${ARG_DEPS})
  else()
    add_library(tw_${name} INTERFACE)
    target_link_libraries(tw_${name} INTERFACE tw_options ${ARG_DEPS})
  endif()
endfunction()

# tw_test(<subsystem> <name> SOURCES ... [DEPS ...]): a GoogleTest binary registered with CTest,
# labelled by subsystem.
function(tw_test subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tw_sim tw_testsupport GTest::gtest GTest::gmock GTest::gtest_main ${ARG_DEPS})
  gtest_discover_tests(${name} PROPERTIES LABELS ${subsystem} DISCOVERY_TIMEOUT 60)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/LibraryDependencies.cmake)

# msgpack-cxx is header-only; its CMake package drags in Boost, which we do not use.
find_path(MSGPACK_INCLUDE_DIR msgpack.hpp REQUIRED)
add_library(tw_msgpack INTERFACE)
target_include_directories(tw_msgpack SYSTEM INTERFACE ${MSGPACK_INCLUDE_DIR})
target_compile_definitions(tw_msgpack INTERFACE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3)

if(TW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TW_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

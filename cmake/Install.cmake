# `cmake --install`: headers under include/tw (by folder, as the tree includes them), the static
# libraries, a CMake package (find_package(tw) gives tw::tw, and tw::sim when the simulation is
# installed) and pkg-config files (tw, tw-sim). Two install components: "tw", the production library
# with its public headers only, and "sim", the simulation for hosts' tests; a plain install has both.
include(CMakePackageConfigHelpers)

set(TW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tw)

foreach(dir platform foundation security transmitter ble mesh wifi gateway defaults)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tw COMPONENT tw
          FILES_MATCHING PATTERN "*.h"
          PATTERN "*Internal.h" EXCLUDE
          PATTERN "sim" EXCLUDE)
endforeach()
foreach(dir ${TW_SIM_DIRS})
  get_filename_component(parent ${dir} DIRECTORY)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tw/${parent} COMPONENT sim
          FILES_MATCHING PATTERN "*.h")
endforeach()

set_target_properties(tw_sim PROPERTIES EXPORT_NAME sim)
install(TARGETS tw ${TW_LIBRARIES} tw_options tw_msgpack EXPORT twTargets COMPONENT tw
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tw)
install(EXPORT twTargets NAMESPACE tw:: DESTINATION ${TW_CMAKE_DIR} COMPONENT tw)
install(TARGETS tw_sim EXPORT twSimTargets COMPONENT sim ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT twSimTargets NAMESPACE tw:: DESTINATION ${TW_CMAKE_DIR} COMPONENT sim)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/twConfig.cmake.in
  ${PROJECT_BINARY_DIR}/twConfig.cmake INSTALL_DESTINATION ${TW_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/twConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/twConfig.cmake ${PROJECT_BINARY_DIR}/twConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/LibraryDependencies.cmake
        DESTINATION ${TW_CMAKE_DIR} COMPONENT tw)

# pkg-config: the libraries in link order, then what they need.
set(TW_PC_LIBS "")
foreach(lib ${TW_LIBRARIES})
  if(TARGET ${lib})
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      string(APPEND TW_PC_LIBS " -l${lib}")
    endif()
  endif()
endforeach()
set(TW_PC_EXTRA_LIBS "")
if(TW_SANITIZE)
  set(TW_PC_EXTRA_LIBS "-fsanitize=address,undefined")
elseif(TW_SANITIZE_THREAD)
  set(TW_PC_EXTRA_LIBS "-fsanitize=thread")
endif()
# Relocatable: the prefix is found from where the file is installed.
file(RELATIVE_PATH TW_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tw.pc.in ${PROJECT_BINARY_DIR}/tw.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tw.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tw)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tw-sim.pc.in ${PROJECT_BINARY_DIR}/tw-sim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tw-sim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sim)

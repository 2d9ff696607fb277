# Installs a built tree into a fresh prefix and builds and runs the consumer project against it,
# once through find_package (Trelwick and Nembril, then the Orsalo umbrella) and once through pkg-config. The
# first build also compiles every installed header on its own, and nothing of internal/ is installed.
#
#   cmake -DBUILD_DIR=<built tree> -DCONFIG=<config> -DCONSUMER_DIR=<tests/install>
#         -DWORK_DIR=<scratch dir> -DGENERATOR=<generator> -DCXX=<compiler>
#         [-DCONSUMER_FLAGS="<compile and link flags>"] -DMAKE=<make> -DPKG_CONFIG=<pkg-config>
#         -P RunInstallTest.cmake
#
# Each run starts from an empty WORK_DIR; nothing outside it is written.
cmake_minimum_required(VERSION 3.25)

foreach(required BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX MAKE PKG_CONFIG)
  if(NOT ${required})
    message(FATAL_ERROR "RunInstallTest: ${required} is not set (make and pkg-config are needed)")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# step(<name> <command>...): runs the command, its standard output into step_output; on failure
# prints both outputs and stops.
function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# run_consumer(<name> <program>): runs it in a home of its own; the log file it names must exist.
function(run_consumer name program)
  set(home ${WORK_DIR}/home-${name})
  file(MAKE_DIRECTORY ${home})
  step("running the ${name} consumer" ${CMAKE_COMMAND} -E env ORSALO_HOME=${home} ${program})
  string(STRIP "${step_output}" log_file)
  string(FIND "${log_file}" "${home}/" at)
  if(NOT at EQUAL 0 OR NOT EXISTS "${log_file}")
    message(FATAL_ERROR "the ${name} consumer named '${log_file}', not a log file in ${home}")
  endif()
  message(STATUS "${name}: ${log_file}")
endfunction()

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# What an application needs is there; what only our tests use is not.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(expected
    "include/platform/Value.h" "include/host/Host.h" "include/trelwick/ZRLog/ZRRemoteLogger.h"
    "include/nembril/Utils/KMCTUInfo.h"
    "cmake/OrsaloPlatform/OrsaloPlatformConfig.cmake" "cmake/OrsaloHost/OrsaloHostConfig.cmake"
    "cmake/Trelwick/TrelwickConfig.cmake" "cmake/Nembril/NembrilConfig.cmake" "cmake/Orsalo/OrsaloConfig.cmake"
    "pkgconfig/orsalo-platform.pc" "pkgconfig/orsalo-host.pc" "pkgconfig/trelwick.pc" "pkgconfig/nembril.pc")
  set(found FALSE)
  foreach(path IN LISTS installed)
    if(path MATCHES "(^|/)${expected}$")
      set(found TRUE)
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
foreach(path IN LISTS installed)
  if(path MATCHES "(^|/)(include/host/testing|include/platform/testing|include/nembril/testing)/|gateway_core|platform_testing")
    message(FATAL_ERROR "installed, but for our tests only: ${path}")
  endif()
  if(path MATCHES "(^|/)include/.*/internal/")
    message(FATAL_ERROR "installed, but private to its library: ${path}")
  endif()
endforeach()

set(cmake_flags)
if(CONSUMER_FLAGS)
  set(cmake_flags "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
endif()

# find_package(Trelwick) and find_package(Nembril), and the same targets through
# find_package(Orsalo COMPONENTS trelwick nembril); the first build also compiles every installed
# header on its own.
foreach(package Trelwick Orsalo)
  set(build ${WORK_DIR}/cmake-${package})
  if(package STREQUAL "Trelwick")
    set(check_headers ON)
  else()
    set(check_headers OFF)
  endif()
  step("configuring the consumer with find_package(${package})"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix}
      -DORSALO_CONSUMER_PACKAGE=${package} -DORSALO_CONSUMER_CHECK_HEADERS=${check_headers} ${cmake_flags})
  step("building the consumer with find_package(${package})" ${CMAKE_COMMAND} --build ${build} --parallel 4)
  run_consumer(${package} ${build}/consumer)
endforeach()

# pkg-config: the .pc files lie under the prefix's library directory.
file(GLOB_RECURSE trelwick_pc ${prefix}/*/trelwick.pc)
get_filename_component(pc_dir "${trelwick_pc}" DIRECTORY)
set(build ${WORK_DIR}/pkgconfig)
file(MAKE_DIRECTORY ${build})
step("building the consumer with pkg-config"
  ${MAKE} -f ${CONSUMER_DIR}/Makefile BUILD_DIR=${build} PKG_CONFIG=${PKG_CONFIG} PKG_CONFIG_PATH=${pc_dir}
    CXX=${CXX} "CXXFLAGS=-O1 ${CONSUMER_FLAGS}" "LDFLAGS=${CONSUMER_FLAGS}")
run_consumer(pkg-config ${build}/consumer)

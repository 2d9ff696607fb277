# Installing a library: its target, its public headers, a CMake package of its own and a
# pkg-config module. Every library of the tree is installed through these two functions
# (platform/, host/, logging/, network/):
#
#   orsalo_install_library(<Package> TARGET <target> [HEADERS <include dir>] [EXCLUDE <name>...]
#                          [PACKAGES <our package>...] [DEPENDENCIES "<find_package arguments>"...])
#
#     Installs <target> into the export set <Package>Targets, the headers directory (relative to the
#     calling directory, without its internal/ directories, which are private to the library, nor
#     the names given in EXCLUDE) under include/, and
#     <libdir>/cmake/<Package>/{<Package>Config,<Package>ConfigVersion,<Package>Targets}.cmake.
#     The package config finds, before it loads the targets, our own PACKAGES (installed beside it,
#     same version) and every DEPENDENCIES entry (the arguments of one find_dependency call). Name
#     there everything the target links, PRIVATE included: a static library's private dependencies
#     are link dependencies of whoever links it.
#
#   orsalo_install_pkgconfig(<module> TARGET <target> DESCRIPTION <text>
#                            [REQUIRES <module>...] [REQUIRES_PRIVATE <module>...]
#                            [LIBS <flag>...] [LIBS_PRIVATE <flag>...] [CFLAGS <flag>...])
#
#     Installs <libdir>/pkgconfig/<module>.pc for <target>. REQUIRES are the modules its headers or
#     callers need; REQUIRES_PRIVATE and LIBS_PRIVATE what only its own code links, which
#     `pkg-config --static` adds. The file finds its prefix from where it lies (${pcfiledir}), so an
#     installed tree may be moved or installed with `cmake --install --prefix`.
#
# Nembril (network/) is installed as package `Nembril`, target nembril::nembril, module `nembril`,
# with PACKAGES OrsaloPlatform OrsaloHost and its own dependencies (libcrypto, zlib, protobuf); it
# is the component `nembril` of cmake/OrsaloConfig.cmake.in.

include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORSALO_PACKAGE_TEMPLATES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(orsalo_install_library package)
  cmake_parse_arguments(P "" "TARGET;HEADERS" "EXCLUDE;PACKAGES;DEPENDENCIES" ${ARGN})
  if(NOT P_TARGET)
    message(FATAL_ERROR "orsalo_install_library(${package}): TARGET is required")
  endif()
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})

  install(TARGETS ${P_TARGET} EXPORT ${package}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(P_HEADERS)
    set(excludes)
    foreach(name IN LISTS P_EXCLUDE ITEMS internal)
      list(APPEND excludes PATTERN ${name} EXCLUDE)
    endforeach()
    install(DIRECTORY ${P_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${excludes})
  endif()
  install(EXPORT ${package}Targets FILE ${package}Targets.cmake DESTINATION ${package_dir})

  # The lines the config template places before loading the targets.
  set(ORSALO_PACKAGE_NAME ${package})
  set(ORSALO_PACKAGE_DEPENDENCIES "")
  foreach(ours IN LISTS P_PACKAGES)
    string(APPEND ORSALO_PACKAGE_DEPENDENCIES
      "find_dependency(${ours} ${PROJECT_VERSION} EXACT CONFIG HINTS \"\${CMAKE_CURRENT_LIST_DIR}/..\")\n")
  endforeach()
  foreach(dependency IN LISTS P_DEPENDENCIES)
    string(APPEND ORSALO_PACKAGE_DEPENDENCIES "find_dependency(${dependency})\n")
  endforeach()

  set(out ${PROJECT_BINARY_DIR}/packages/${package})
  configure_package_config_file(${ORSALO_PACKAGE_TEMPLATES_DIR}/PackageConfig.cmake.in
    ${out}/${package}Config.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${out}/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES ${out}/${package}Config.cmake ${out}/${package}ConfigVersion.cmake
    DESTINATION ${package_dir})
endfunction()

function(orsalo_install_pkgconfig module)
  cmake_parse_arguments(P "" "TARGET;DESCRIPTION"
    "REQUIRES;REQUIRES_PRIVATE;LIBS;LIBS_PRIVATE;CFLAGS" ${ARGN})
  if(NOT P_TARGET)
    message(FATAL_ERROR "orsalo_install_pkgconfig(${module}): TARGET is required")
  endif()
  get_target_property(library ${P_TARGET} OUTPUT_NAME)
  if(NOT library)
    set(library ${P_TARGET})
  endif()

  # The prefix, seen from <libdir>/pkgconfig; absolute directories stay as given.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ORSALO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /root/${pc_dir} /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(ORSALO_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(ORSALO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(ORSALO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()

  set(ORSALO_PC_NAME ${module})
  set(ORSALO_PC_DESCRIPTION "${P_DESCRIPTION}")
  set(ORSALO_PC_LIBRARY ${library})
  list(JOIN P_REQUIRES ", " ORSALO_PC_REQUIRES)
  list(JOIN P_REQUIRES_PRIVATE ", " ORSALO_PC_REQUIRES_PRIVATE)
  list(JOIN P_LIBS " " ORSALO_PC_LIBS)
  list(JOIN P_LIBS_PRIVATE " " ORSALO_PC_LIBS_PRIVATE)
  list(JOIN P_CFLAGS " " ORSALO_PC_CFLAGS)
  configure_file(${ORSALO_PACKAGE_TEMPLATES_DIR}/pkgconfig.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc DESTINATION ${pc_dir})
endfunction()

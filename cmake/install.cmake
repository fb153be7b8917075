# What `cmake --install` (and so the Debian package) puts on a machine.
#
#   <prefix>/lib/vexa-certificate-installer/vexa-certificate-installer   the installer
#   <prefix>/lib/vexa-certificate-installer/catalog.json + certificates  release builds only
#   <prefix>/bin/vexa-certificate-installer -> ../lib/...               a relative link
#   <prefix>/share/man/man<N>/<page>.<N>                                from man/<page>.<N>.md
#   <prefix>/share/bash-completion/completions/<program>                from dist/bash-completion/
#   <systemd unit dir>/*.service, *.timer                               from dist/systemd/
#   <prefix>/lib/vexa-certificate-installer/daily-verify                 the daily service's command
#   <prefix>/share/vexa-certificate-installer/prometheus/*.rules.yml     alert rules on the metrics
#
# The installer looks for its default catalog beside its own executable, as the
# kernel reports it (links resolved), so it lives in its own directory with the
# catalog and is reached from bin/ through a symbolic link.
include(GNUInstallDirs)

set(VEXA_INSTALL_PKGDIR "lib/vexa-certificate-installer" CACHE STRING
    "directory, below the prefix, of the installer and its default catalog")
set(VEXA_SYSTEMD_UNIT_DIR "" CACHE PATH "where systemd units go (empty: ask pkg-config, else <prefix>/lib/systemd/system)")
set(VEXA_MAN_PAGES "AUTO" CACHE STRING "build man pages with pandoc: ON, OFF or AUTO (when pandoc is found)")

# Programs that sit beside the default catalog, reached through a link in bin/.
install(TARGETS vexa-certificate-installer RUNTIME DESTINATION "${VEXA_INSTALL_PKGDIR}")
file(RELATIVE_PATH link_target "/${CMAKE_INSTALL_BINDIR}" "/${VEXA_INSTALL_PKGDIR}/vexa-certificate-installer")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
file(CREATE_LINK "${link_target}" "${CMAKE_BINARY_DIR}/install-links/vexa-certificate-installer" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/install-links/vexa-certificate-installer" DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The daily service's command (dist/libexec/daily-verify): verify, then the
# check's metrics from its receipt.
install(PROGRAMS "${CMAKE_SOURCE_DIR}/dist/libexec/daily-verify" DESTINATION "${VEXA_INSTALL_PKGDIR}")

# Alert rules on the metrics of the daily check and the probe, for Prometheus.
install(FILES "${CMAKE_SOURCE_DIR}/dist/prometheus/vexa-trust.rules.yml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/vexa-certificate-installer/prometheus")

# Programs that need no catalog beside them go straight into bin/.
foreach(program IN ITEMS vexa-certificate-catalog vexa-certificate-probe vexa-certificate-follow)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
endforeach()

# The release catalog (see cmake/release_catalog.cmake), readable by all, as the default catalog.
if(NOT VEXA_RELEASE_CATALOG_DIR STREQUAL "")
  install(FILES "${VEXA_RELEASE_CATALOG_DIR}/catalog.json" DESTINATION "${VEXA_INSTALL_PKGDIR}")
  foreach(file IN LISTS VEXA_RELEASE_CATALOG_FILES)
    get_filename_component(subdir "${file}" DIRECTORY)
    install(FILES "${VEXA_RELEASE_CATALOG_DIR}/${file}" DESTINATION "${VEXA_INSTALL_PKGDIR}/${subdir}")
  endforeach()
endif()

# Man pages: every man/<page>.<section>.md becomes <page>.<section> through pandoc.
# "-smart" keeps "--option" dashes literal instead of turning them into en dashes.
file(GLOB man_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/man/*.md")
if(NOT VEXA_MAN_PAGES STREQUAL "OFF" AND man_sources)
  find_program(PANDOC pandoc)
  if(NOT PANDOC AND VEXA_MAN_PAGES STREQUAL "AUTO")
    message(STATUS "pandoc not found: man pages are not built")
  elseif(NOT PANDOC)
    message(FATAL_ERROR "VEXA_MAN_PAGES is ON but pandoc was not found")
  else()
    set(man_pages "")
    foreach(source IN LISTS man_sources)
      get_filename_component(page "${source}" NAME_WLE)
      if(NOT page MATCHES "\\.([1-8])$")
        message(FATAL_ERROR "${source}: name must end in .<section>.md")
      endif()
      set(section "${CMAKE_MATCH_1}")
      set(output "${CMAKE_BINARY_DIR}/man/${page}")
      add_custom_command(OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
        COMMAND "${PANDOC}" -s -t man -f markdown-smart -o "${output}" "${source}"
        DEPENDS "${source}"
        COMMENT "Rendering man page ${page}"
        VERBATIM)
      list(APPEND man_pages "${output}")
      install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
    endforeach()
    add_custom_target(man ALL DEPENDS ${man_pages})
  endif()
endif()

# Bash completion, one file per program, named after the program.
file(GLOB completions CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/dist/bash-completion/*")
if(completions)
  install(FILES ${completions} DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
endif()

# systemd units: shipped, never enabled by the installation.
file(GLOB units CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/dist/systemd/*.service" "${CMAKE_SOURCE_DIR}/dist/systemd/*.timer")
if(units)
  if(VEXA_SYSTEMD_UNIT_DIR STREQUAL "")
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_get_variable(VEXA_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
    endif()
    if(VEXA_SYSTEMD_UNIT_DIR STREQUAL "")
      set(VEXA_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    endif()
  endif()
  install(FILES ${units} DESTINATION "${VEXA_SYSTEMD_UNIT_DIR}")
endif()

# Installation (cmake --install) and the Debian packages (CPack; scripts/package).
#
# Two components: ruxo (the client, its man page, completions and README) and
# ruxo-server (the service, its man page, systemd unit and defaults file). Paths
# outside the prefix (the unit, /etc/default) follow the prefix given when
# configuring: configure with -DCMAKE_INSTALL_PREFIX=/usr for a system install.
include(GNUInstallDirs)

# ---------------------------------------------------------------------------
# Man pages: scdoc sources in docs/man, turned into roff and compressed.
find_program(RUXO_SCDOC scdoc)
if(NOT RUXO_SCDOC)
  message(FATAL_ERROR "scdoc was not found; it builds the man pages. "
                      "Install the Debian package scdoc (apt-get install scdoc, or run scripts/setup).")
endif()
find_program(RUXO_GZIP gzip REQUIRED)

# The date in the pages' footers: the last commit's, so that a build is reproducible.
set(ruxo_date_epoch "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE ruxo_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(ruxo_man_files "")
foreach(page ruxo.1 ruxo-server.8)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd)
  set(output ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${output} ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${RUXO_SCDOC} -DSOURCE=${source} -DOUTPUT=${output}
            -DDATE_EPOCH=${ruxo_date_epoch} -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Building the man page ${page}"
    VERBATIM)
  list(APPEND ruxo_man_files ${output} ${output}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${ruxo_man_files})

# ---------------------------------------------------------------------------
# Where completions and the unit go. bash-completion and systemd name their own
# folders; below the prefix /usr those are used, elsewhere the same folders under
# the prefix (which bash-completion and systemd also search for /usr/local).
pkg_get_variable(ruxo_bash_completion_dir bash-completion completionsdir)
if(NOT ruxo_bash_completion_dir MATCHES "^/usr/(.+)$")
  set(ruxo_bash_completion_dir /usr/share/bash-completion/completions)
endif()
string(REGEX REPLACE "^/usr/" "" ruxo_bash_completion_dir "${ruxo_bash_completion_dir}")
set(RUXO_BASH_COMPLETION_DIR "${ruxo_bash_completion_dir}" CACHE STRING
    "Folder for the bash completion, relative to the prefix")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ruxo_zsh_completion_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  pkg_get_variable(ruxo_unit_dir systemd systemdsystemunitdir)
  if(ruxo_unit_dir STREQUAL "")
    set(ruxo_unit_dir /lib/systemd/system)
  endif()
else()
  set(ruxo_zsh_completion_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  set(ruxo_unit_dir lib/systemd/system)
endif()
set(RUXO_ZSH_COMPLETION_DIR "${ruxo_zsh_completion_dir}" CACHE STRING
    "Folder for the zsh completion, relative to the prefix")
set(RUXO_SYSTEMD_UNIT_DIR "${ruxo_unit_dir}" CACHE STRING
    "Folder for the systemd unit, absolute or relative to the prefix")

# /etc for the prefix /usr, else etc under the prefix.
if(CMAKE_INSTALL_FULL_SYSCONFDIR MATCHES "^${CMAKE_INSTALL_PREFIX}/")
  set(ruxo_sysconf_dir ${CMAKE_INSTALL_SYSCONFDIR})
else()
  set(ruxo_sysconf_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()

# The unit names the installed program and defaults file.
file(READ ${CMAKE_SOURCE_DIR}/docs/ruxo-server.service ruxo_unit)
string(REPLACE "/usr/bin/ruxo-server" "${CMAKE_INSTALL_FULL_BINDIR}/ruxo-server"
       ruxo_unit "${ruxo_unit}")
string(REPLACE "/etc/default/ruxo-server" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/ruxo-server"
       ruxo_unit "${ruxo_unit}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ruxo-server.service CONTENT "${ruxo_unit}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/docs/ruxo-server.service)

# ---------------------------------------------------------------------------
# The client.
install(TARGETS ruxo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ruxo)
install(FILES ${CMAKE_BINARY_DIR}/man/ruxo.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ruxo)
install(FILES completions/ruxo.bash RENAME ruxo
        DESTINATION ${RUXO_BASH_COMPLETION_DIR} COMPONENT ruxo)
install(FILES completions/_ruxo DESTINATION ${RUXO_ZSH_COMPLETION_DIR} COMPONENT ruxo)
install(FILES README.md packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ruxo COMPONENT ruxo)

# The service.
install(TARGETS ruxo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ruxo-server)
install(FILES ${CMAKE_BINARY_DIR}/man/ruxo-server.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ruxo-server)
install(FILES ${CMAKE_BINARY_DIR}/ruxo-server.service
        DESTINATION ${RUXO_SYSTEMD_UNIT_DIR} COMPONENT ruxo-server)
install(FILES docs/ruxo-server.default RENAME ruxo-server
        DESTINATION ${ruxo_sysconf_dir}/default COMPONENT ruxo-server)
install(FILES docs/deploy.md docs/nginx-ruxo.conf packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ruxo-server COMPONENT ruxo-server)

# ---------------------------------------------------------------------------
# Debian packages: cpack -G DEB in a build configured by scripts/package.
# The version is the one `ruxo version` prints, in the characters a Debian version
# allows ("0.1.0-f16d529" becomes "0.1.0+f16d529").
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "+" ruxo_deb_version "${ruxo_version_text}")

# The packages' maintainer: by default whoever builds them, as git knows them.
set(ruxo_maintainer_name "")
set(ruxo_maintainer_email "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE ruxo_maintainer_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE ruxo_maintainer_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(ruxo_maintainer_name STREQUAL "" OR ruxo_maintainer_email STREQUAL "")
  set(ruxo_maintainer_name "ruxo maintainers")
  set(ruxo_maintainer_email "root@localhost")
endif()
set(RUXO_PACKAGE_MAINTAINER "${ruxo_maintainer_name} <${ruxo_maintainer_email}>" CACHE STRING
    "Maintainer of the Debian packages, as Name <email>")

# Each package's changelog, in Debian's format: one entry for this build, dated
# by the last commit.
if(NOT ruxo_date_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${ruxo_date_epoch}")
endif()
string(TIMESTAMP ruxo_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
unset(ENV{SOURCE_DATE_EPOCH})
foreach(package ruxo ruxo-server)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/${package}/changelog
       "${package} (${ruxo_deb_version}) unstable; urgency=medium\n\n"
       "  * Built from ruxo ${ruxo_version_text}.\n\n"
       " -- ${RUXO_PACKAGE_MAINTAINER}  ${ruxo_changelog_date}\n")
  execute_process(COMMAND ${RUXO_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/debian/${package}/changelog)
  install(FILES ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${package} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruxo)
set(CPACK_PACKAGE_VERSION "${ruxo_deb_version}")
set(CPACK_PACKAGE_CONTACT "${RUXO_PACKAGE_MAINTAINER}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ruxo ruxo-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUXO_PACKAGE_NAME ruxo)
set(CPACK_DEBIAN_RUXO_DESCRIPTION "stream a program's output to a live web page
ruxo turns a program's output into a web page that anyone with its link can
watch live, line by line: pipe into it, or let it run a command and report
the command's exit code. It talks to ruxo-server or any service with the same
API. ruxo selftest tells whether anything on the way buffers the stream.")
# The client opens libcurl when it makes its first request instead of linking it,
# so dpkg-shlibdeps cannot see that dependency: it is named here.
set(CPACK_DEBIAN_RUXO_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")

set(CPACK_DEBIAN_RUXO-SERVER_PACKAGE_NAME ruxo-server)
set(CPACK_DEBIAN_RUXO-SERVER_DESCRIPTION "self-hostable service for ruxo live streams
ruxo-server hands out streams to the ruxo client, takes their uploads as they
arrive, and shows each stream live to any number of viewers in a browser page
that renders ANSI colours and resumes after dropped connections. Memory is
bounded in bytes; stream creation can be guarded by tokens and rate limits.
A hardened systemd unit runs it as the system user ruxo.")
# adduser makes the system user in postinst.
set(CPACK_DEBIAN_RUXO-SERVER_PACKAGE_DEPENDS "adduser")
configure_file(packaging/debian/conffiles.in ${CMAKE_BINARY_DIR}/debian/conffiles @ONLY)
set(CPACK_DEBIAN_RUXO-SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_BINARY_DIR}/debian/conffiles)

include(CPack)

# ---------------------------------------------------------------------------
# Tests of what is installed: the man pages against the programs' own flag lists,
# the bash completion, and cmake --install into temporary folders.
add_test(NAME man_pages
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/man_pages_test.py
                 $<TARGET_FILE:ruxo> $<TARGET_FILE:ruxo-server> ${CMAKE_BINARY_DIR}/man)
add_test(NAME completion_bash
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/completion_test.sh
                 ${CMAKE_SOURCE_DIR}/completions/ruxo.bash)
add_test(NAME completion_zsh
         COMMAND zsh ${CMAKE_SOURCE_DIR}/tests/e2e/completion_test.zsh
                 ${CMAKE_SOURCE_DIR}/completions/_ruxo)
add_test(NAME install COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/install_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(man_pages completion_bash completion_zsh install PROPERTIES TIMEOUT 120)
# The tools that the end-to-end tests run: a missing one fails here, naming its package.
add_test(NAME required_tools COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/required_tools_test.sh)

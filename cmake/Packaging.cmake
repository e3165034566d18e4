# Install rules, the Debian packages and their tests.
#
#   cmake --install build --prefix /usr/local          the tool and quillo-spool-flush, their manual
#                                                      pages, bash and zsh completions, the flusher's
#                                                      systemd units and tmpfiles entry, the adapters
#                                                      in lib/quillo-create-remote/, copyright file
#                                                      and changelog
#   cmake --install build --component stub-server      the local stand-in server and its manual page
#   scripts/package.sh                                 build-release/quillo-create-remote_<version>_<arch>.deb
#                                                      and quillo-stub-server_<version>_<arch>.deb
#
# At configure time the changelog's latest entry and the manual pages must name the project's
# version. With QUILLO_TESTS come the tests labelled "package": both completions, the manual
# pages' markup (where mandoc is installed) and the contents of the built package.
# Included at the end of the root CMakeLists.txt, after every target exists.

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tool)

# The tool itself, and the flusher of its spool.
install(TARGETS quillo-create-remote quillo-spool-flush
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT tool)

# Manual pages and changelogs are compressed the way Debian ships them (gzip -9 -n: no name, no
# time stamp, so the same file always gives the same bytes). Without gzip they are installed as
# they are.
find_program(QUILLO_GZIP gzip)
mark_as_advanced(QUILLO_GZIP)
set(quillo_gz_dir ${CMAKE_CURRENT_BINARY_DIR}/gz)
set(quillo_gz_files)
# quillo_install_gz(<source> <name> <destination> <component> [EXCLUDE_FROM_ALL]): installs
# <source> as <destination>/<name>.gz.
function(quillo_install_gz source name destination component)
  set(exclude ${ARGN})
  if(QUILLO_GZIP)
    set(out ${quillo_gz_dir}/${component}/${name})
    add_custom_command(OUTPUT ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${quillo_gz_dir}/${component}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${out}
      COMMAND ${QUILLO_GZIP} -9 -n -f ${out}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    set(quillo_gz_files ${quillo_gz_files} ${out}.gz PARENT_SCOPE)
    install(FILES ${out}.gz DESTINATION ${destination} COMPONENT ${component} ${exclude})
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name} COMPONENT ${component} ${exclude})
  endif()
endfunction()

# The changelog's latest entry names the release; it must be this project's version.
set(QUILLO_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${QUILLO_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^[a-z0-9.+-]+ \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# The manual pages name the release in their .TH line ("<program> <version>"), and the tool's
# page again where it describes -version (".BR <version> ,"); both must be this project's version.
set(QUILLO_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quillo-create-remote.1)
set(QUILLO_STUB_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quillo-stub-server.1)
set(QUILLO_FLUSH_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quillo-spool-flush.1)
foreach(page IN ITEMS ${QUILLO_MAN_SOURCE} ${QUILLO_STUB_MAN_SOURCE} ${QUILLO_FLUSH_MAN_SOURCE})
  cmake_path(GET page FILENAME man_name)
  file(STRINGS ${page} man_version_lines REGEX "^\\.TH |^\\.BR [0-9]+\\.[0-9]+\\.[0-9]+ ,$")
  foreach(line IN LISTS man_version_lines)
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" man_version "${line}")
    if(NOT "${man_version}" STREQUAL "${PROJECT_VERSION}")
      message(FATAL_ERROR "docs/${man_name}: this line does not name version ${PROJECT_VERSION}: ${line}")
    endif()
  endforeach()
endforeach()

# quillo_install_package_docs(<package> <component> [EXCLUDE_FROM_ALL]): the copyright file and
# the changelog, in the package's own documentation folder.
function(quillo_install_package_docs package component)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} ${ARGN})
  quillo_install_gz(${QUILLO_CHANGELOG} changelog ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} ${component} ${ARGN})
  set(quillo_gz_files ${quillo_gz_files} PARENT_SCOPE)
endfunction()

# The tool's and the flusher's manual pages, the copyright file and changelog.
quillo_install_gz(${QUILLO_MAN_SOURCE} quillo-create-remote.1 ${CMAKE_INSTALL_MANDIR}/man1 tool)
quillo_install_gz(${QUILLO_FLUSH_MAN_SOURCE} quillo-spool-flush.1 ${CMAKE_INSTALL_MANDIR}/man1 tool)
quillo_install_package_docs(quillo-create-remote tool)

# Bash loads completions on demand from this folder, by the command's name; zsh from its vendor
# folder, by the function's name.
foreach(program IN ITEMS quillo-create-remote quillo-spool-flush)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/${program}.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${program}
    COMPONENT tool)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/_${program}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    COMPONENT tool)
endforeach()

# The flusher's units, installed and not enabled: quillo-spool-flush.service and .timer flush
# root's spool (`systemctl enable --now quillo-spool-flush.timer`), the templates
# quillo-spool-flush@.service and .timer a daemon user's own spool as that user
# (`systemctl enable --now quillo-spool-flush@nagios.timer`). Under <prefix>/lib/systemd/system,
# which systemd reads for /usr and /usr/local. The services name the installed flusher by its
# full path, so they are made when installing: CPack installs with the package's prefix, not
# the build's. Each destination gets its own copies, so that two installs at once (the package
# test's and the examples test's) never write each other's.
foreach(unit IN ITEMS quillo-spool-flush.service quillo-spool-flush@.service)
  install(CODE "
    string(MD5 quillo_destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(quillo_unit \"${CMAKE_CURRENT_BINARY_DIR}/systemd/\${quillo_destination}/${unit}\")
    set(QUILLO_FLUSH_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillo-spool-flush\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/systemd/${unit}.in\" \"\${quillo_unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"\${quillo_unit}\")"
    COMPONENT tool)
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/systemd/quillo-spool-flush.timer
              ${CMAKE_CURRENT_SOURCE_DIR}/systemd/quillo-spool-flush@.timer
  DESTINATION lib/systemd/system
  COMPONENT tool)
# The spool of the root service, /var/spool/quillo-create-remote, mode 0700: made at boot by
# systemd-tmpfiles, and by the package's postinst.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/systemd/quillo-create-remote.tmpfiles
  DESTINATION lib/tmpfiles.d
  RENAME quillo-create-remote.conf
  COMPONENT tool)

# The adapters as programs in <prefix>/lib/quillo-create-remote/, where the daemons'
# configurations name them, so that an upgrade reaches them; quillo-event.sh, which they
# source, beside them.
set(QUILLO_ADAPTERS monit-notify.sh nagios-notify.sh notify-event.sh quillo-unit-failed.sh run-and-report.sh)
list(TRANSFORM QUILLO_ADAPTERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/examples/)
install(PROGRAMS ${QUILLO_ADAPTERS} DESTINATION lib/quillo-create-remote COMPONENT tool)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/quillo-event.sh DESTINATION lib/quillo-create-remote COMPONENT tool)

# The example scripts, in the tool's documentation folder: the programs executable, the rest
# (the helper they source, the unit file, the settings file) not.
set(QUILLO_EXAMPLE_PROGRAMS monit-notify.sh nagios-notify.sh notify-event.sh quillo-unit-failed.sh run-and-report.sh)
set(QUILLO_EXAMPLE_FILES quillo-event.sh quillo-unit-failed@.service quillo-create-remote.default)
list(TRANSFORM QUILLO_EXAMPLE_PROGRAMS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/examples/)
list(TRANSFORM QUILLO_EXAMPLE_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/examples/)
set(quillo_examples_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillo-create-remote/examples)
install(PROGRAMS ${QUILLO_EXAMPLE_PROGRAMS} DESTINATION ${quillo_examples_dir} COMPONENT tool)
install(FILES ${QUILLO_EXAMPLE_FILES} DESTINATION ${quillo_examples_dir} COMPONENT tool)

# The examples' settings file, commented out, as the conffile /etc/default/quillo-create-remote:
# owned by root and readable by root only, since it is where the password or token goes. In the
# package only: an install from source leaves /etc alone (the same file is among the examples).
# lintian's warning about the mode is overridden with that reason.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/quillo-create-remote.default
  DESTINATION /etc/default
  RENAME quillo-create-remote
  PERMISSIONS OWNER_READ OWNER_WRITE
  COMPONENT tool
  EXCLUDE_FROM_ALL)
set(quillo_control_dir ${CMAKE_CURRENT_BINARY_DIR}/debian-control)
file(WRITE ${quillo_control_dir}/conffiles "/etc/default/quillo-create-remote\n")
file(WRITE ${quillo_control_dir}/lintian-overrides
  "# /etc/default/quillo-create-remote holds the password or token of the example scripts: root only.\n"
  "quillo-create-remote: non-standard-file-perm 0600 != 0644 [etc/default/quillo-create-remote]\n")
install(FILES ${quillo_control_dir}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME quillo-create-remote
  COMPONENT tool
  EXCLUDE_FROM_ALL)
# The maintainer scripts: the spool made, systemd reloaded on install, upgrade and removal, the
# timers stopped on removal and their links removed on purge; nothing enabled.
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${quillo_control_dir}/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The stand-in server is for trying the tool out and for tests: a component of its own that a
# plain `cmake --install` leaves out and that CPack puts into a package of its own.
set(QUILLO_PACKAGE_COMPONENTS tool)
install(TARGETS quillo-stub-server
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT stub-server
  EXCLUDE_FROM_ALL)
quillo_install_gz(${QUILLO_STUB_MAN_SOURCE} quillo-stub-server.1 ${CMAKE_INSTALL_MANDIR}/man1 stub-server EXCLUDE_FROM_ALL)
quillo_install_package_docs(quillo-stub-server stub-server EXCLUDE_FROM_ALL)
list(APPEND QUILLO_PACKAGE_COMPONENTS stub-server)
if(quillo_gz_files)
  add_custom_target(quillo-gz ALL DEPENDS ${quillo_gz_files})
endif()

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillo-create-remote)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quillo maintainers")
set(CPACK_PACKAGE_CONTACT "quillo maintainers <maintainers@quillo.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${QUILLO_PACKAGE_COMPONENTS})

set(CPACK_DEBIAN_PACKAGE_NAME quillo-create-remote)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both packages come from this one source; its changelog and copyright file go into each.
set(CPACK_DEBIAN_PACKAGE_SOURCE quillo-create-remote)
# Folders in the package are rwxr-xr-x whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Depends is computed by dpkg-shlibdeps from the libraries the binaries load
# (libssl3, zlib1g, the C and C++ runtimes).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# <name>_<version>_<arch>.deb, one file per component.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "quillo-create-remote")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quillo-create-remote)
# The first line of a description is the package summary.
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "create one event on a remote quillo event-management server
quillo-create-remote reads one event, as a JSON object on standard input or as
key=value words on the command line, logs in to a quillo server with a user
name and password or authenticates through a token script, posts the event
over HTTP or HTTPS with optional retries, and prints the new event's id.
With a spool directory set, an event that cannot be delivered is kept, and
quillo-spool-flush (with a systemd timer, installed but not enabled) sends
it later.")

set(CPACK_COMPONENT_STUB-SERVER_DISPLAY_NAME "quillo-stub-server")
set(CPACK_DEBIAN_STUB-SERVER_PACKAGE_NAME quillo-stub-server)
set(CPACK_DEBIAN_STUB-SERVER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STUB-SERVER_DESCRIPTION
  "local stand-in for a quillo event-management server
quillo-stub-server answers the login and event requests of
quillo-create-remote on the local machine, for trying the tool out and for
testing scripts that call it.")

include(CPack)

if(QUILLO_TESTS)
  # The completion function, called the way bash calls it.
  add_test(NAME completion
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check_completion.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/completion/quillo-create-remote.bash)
  set_tests_properties(completion PROPERTIES LABELS package)
  add_test(NAME zsh_completion
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check_zsh_completion.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/completion/_quillo-create-remote)
  set_tests_properties(zsh_completion PROPERTIES LABELS package)
  add_test(NAME flush_completion
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check_flush_completion.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/completion/quillo-spool-flush.bash
            ${CMAKE_CURRENT_SOURCE_DIR}/completion/_quillo-spool-flush)
  set_tests_properties(flush_completion PROPERTIES LABELS package)

  # The flusher's units and tmpfiles entry as systemd reads them, where systemd-analyze is
  # installed (scripts/bootstrap.sh installs it; it needs no running systemd).
  find_program(QUILLO_SYSTEMD_ANALYZE systemd-analyze)
  mark_as_advanced(QUILLO_SYSTEMD_ANALYZE)
  if(QUILLO_SYSTEMD_ANALYZE)
    add_test(NAME systemd_units
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check_systemd_units.sh ${QUILLO_SYSTEMD_ANALYZE}
              ${CMAKE_CURRENT_SOURCE_DIR}/systemd $<TARGET_FILE:quillo-spool-flush>)
    set_tests_properties(systemd_units PROPERTIES LABELS package)
  else()
    message(STATUS "systemd unit test skipped: systemd-analyze not found")
  endif()

  # The manual page's markup, where mandoc is installed (it is not needed to build).
  find_program(QUILLO_MANDOC mandoc)
  mark_as_advanced(QUILLO_MANDOC)
  if(QUILLO_MANDOC)
    add_test(NAME manpage COMMAND ${QUILLO_MANDOC} -T lint -W warning ${QUILLO_MAN_SOURCE} ${QUILLO_STUB_MAN_SOURCE}
                                   ${QUILLO_FLUSH_MAN_SOURCE})
    set_tests_properties(manpage PROPERTIES LABELS package)
  endif()

  # The examples' test runs monit with the adapters as `cmake --install` places them.
  target_compile_definitions(examples_e2e_test PRIVATE QUILLO_CMAKE="${CMAKE_COMMAND}"
                                                       QUILLO_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(examples_e2e_test quillo-spool-flush)
  if(TARGET quillo-gz)
    add_dependencies(examples_e2e_test quillo-gz)
  endif()

  # Builds the package from this build tree and checks what it holds.
  find_program(QUILLO_DPKG dpkg)
  find_program(QUILLO_DPKG_DEB dpkg-deb)
  find_program(QUILLO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(QUILLO_FILE file)
  mark_as_advanced(QUILLO_DPKG QUILLO_DPKG_DEB QUILLO_DPKG_SHLIBDEPS QUILLO_FILE)
  if(QUILLO_DPKG AND QUILLO_DPKG_DEB AND QUILLO_DPKG_SHLIBDEPS AND QUILLO_FILE AND CMAKE_CPACK_COMMAND)
    add_test(NAME package
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check_package.sh
              ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300)
  else()
    message(STATUS "package test skipped: dpkg, dpkg-deb, dpkg-shlibdeps or file not found")
  endif()
endif()

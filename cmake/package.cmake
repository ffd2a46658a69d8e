# What `cmake --install` puts on a host and how CPack makes a Debian package
# of it (scripts/package). Paths follow Debian 12: programs in /usr/bin, the
# unit in /lib/systemd/system, the configuration in /etc, state in /var/lib.

include(GNUInstallDirs)

set(VIGIL_PACKAGE_MAINTAINER "vigil-nox developers <vigil-nox@lists.vigil-nox.org>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS vigil-nox vigil-nox-sink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The remote-write encoder, loaded by the agent when remote write is on.
install(TARGETS vigil-nox-remote-write LIBRARY DESTINATION ${VIGIL_LIB_DIR})
install(FILES packaging/vigil-nox.service DESTINATION /lib/systemd/system)
install(FILES packaging/vigil-nox.json DESTINATION /etc/vigil-nox)
# The spool's parent is the agent's state directory; the spool holds
# requests not yet delivered and is for root alone.
install(DIRECTORY DESTINATION /var/lib/vigil-nox)
install(DIRECTORY DESTINATION /var/lib/vigil-nox/spool DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Manual pages and the changelog are installed compressed, as Debian wants.
set(VIGIL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package-files)
configure_file(packaging/debian/changelog.in ${VIGIL_PACKAGE_DIR}/changelog @ONLY)
set(VIGIL_GZIPPED)
foreach(pair "man/vigil-nox.8;man8" "man/vigil-nox-sink.1;man1")
  list(GET pair 0 src)
  list(GET pair 1 section)
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${VIGIL_PACKAGE_DIR}/${name}.gz
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/${src} > ${VIGIL_PACKAGE_DIR}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${src} VERBATIM)
  install(FILES ${VIGIL_PACKAGE_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
  list(APPEND VIGIL_GZIPPED ${VIGIL_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_command(OUTPUT ${VIGIL_PACKAGE_DIR}/changelog.gz
  COMMAND gzip -9n -c ${VIGIL_PACKAGE_DIR}/changelog > ${VIGIL_PACKAGE_DIR}/changelog.gz
  DEPENDS ${VIGIL_PACKAGE_DIR}/changelog VERBATIM)
list(APPEND VIGIL_GZIPPED ${VIGIL_PACKAGE_DIR}/changelog.gz)
add_custom_target(vigil_package_files ALL DEPENDS ${VIGIL_GZIPPED})
install(FILES ${VIGIL_PACKAGE_DIR}/changelog.gz packaging/debian/copyright README.md docs/configuration.md
              docs/events.md docs/protocol.md docs/metrics.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vigil-nox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VIGIL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ip and ss run at start and every few minutes; deb-systemd-helper runs in
# the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, init-system-helpers (>= 1.52)")
# libcurl is loaded for HTTP scrapes; ethtool for link speeds sysfs lacks;
# dmidecode for the host report.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, ethtool, dmidecode")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "smartmontools, nvme-cli")
# CPack indents every line after the first; "." is an empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "host, GPU and NPU monitoring agent
vigil-nox runs as one daemon per server of a fleet. It collects host, GPU
and NPU metrics, watches the kernel log and log files for hardware and
kernel faults, turns them into rate-limited, aggregated events and pushes
metrics and events to a monitoring server over TCP, holding what it cannot
deliver in a bounded buffer and an on-disk spool.
.
The package also holds vigil-nox-sink, a stand-in server that records what
agents send.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Debian package settings: `cpack -G DEB` in the build directory, or scripts/package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cluster storage state publisher and replica checker")
# Lines of at most 80 columns, as Debian's tools show them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pelld runs on every host of a block-storage cluster: it announces the state of\n\
the host's storage nodes, datastores and vdisks over UDP, mirrors every other\n\
host's announcements into an on-disk state store, runs a fence-check program\n\
when a vdisk's membership generation rises, and takes commands on a loopback\n\
control port. pellctl shows and checks that store and sends the commands.\n\
mirrorscan compares 2 to 7 replicas of a block device with direct I/O,\n\
read-only.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLD_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pelld_0.9.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package holds what `cmake --install` puts under the configured prefix (scripts/package
# configures /usr), so that the unit's ExecStart names the packaged binary.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Stripped as Debian strips (CPack's own stripping leaves the .comment sections).
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/strip_staged.cmake)
# systemd re-reads its units after install and removal; nothing is enabled or started.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

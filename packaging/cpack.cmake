# Debian package settings: `cpack -G DEB` in the build directory, or scripts/package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cluster storage state publisher and replica checker")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pelld runs on every host of a block-storage cluster: it announces the state of the\n\
host's storage nodes, datastores and vdisks over UDP, mirrors every other host's\n\
announcements into an on-disk state store, runs a fence-check program when a vdisk's\n\
membership generation rises, and takes commands on a loopback control port.\n\
mirrorscan compares 2 to 7 replicas of a block device with direct I/O, read-only.")
set(PELLD_PACKAGE_MAINTAINER "pelld maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLD_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pelld_0.9.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package holds what `cmake --install` puts under the configured prefix (scripts/package
# configures /usr), so that the unit's ExecStart names the packaged binary.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)

# A Debian package of what `cmake --install` puts in place (the program, its
# manual page and its bash completion): `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME calvane-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "calvane-client developers")
set(CPACK_PACKAGE_CONTACT "calvane-client developers <calvane-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pull one container image into a Docker image archive")
set(CPACK_PACKAGE_DESCRIPTION
    "Downloads one container image for one platform from a registry, its mirrors and optional gateways, in \
parallel range chunks over several routes, verifies every layer and writes an archive that `docker load` \
accepts. An interrupted pull resumes. Also calvane-gateway, a gateway server for teams (its systemd unit is \
installed, not enabled).")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (libcurl, OpenSSL, fmt, the C++ library) are found
# by dpkg-shlibdeps from the installed program; CA certificates are needed
# to check registries' TLS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io | podman")
# Only the program's own files: the tests and benchmarks install nothing.
set(CPACK_COMPONENTS_ALL Unspecified)
include(CPack)

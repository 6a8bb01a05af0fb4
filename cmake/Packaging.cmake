# cpack -G DEB in a build folder makes rtcsync_<version>_<arch>.deb for the
# target of that build (amd64 natively, armhf and arm64 with the toolchains).
set(CPACK_PACKAGE_NAME rtcsync)
set(CPACK_PACKAGE_VENDOR "rtcsync developers")
set(CPACK_PACKAGE_CONTACT "rtcsync developers <maintainers@users.noreply.c-seed-32674b83.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(rtcsync_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(rtcsync_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(rtcsync_deb_arch armhf)
else()
  set(rtcsync_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${rtcsync_deb_arch})

# A static binary needs nothing; a dynamic one the C and C++ runtimes of Debian 12 or later.
if(NOT RTCSYNC_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "i2c-tools")
include(CPack)

# cpack -G DEB in a build folder makes rtcsync_<version>_<arch>.deb for the
# target of that build (amd64 natively, armhf and arm64 with the toolchains).
set(CPACK_PACKAGE_NAME rtcsync)
set(CPACK_PACKAGE_VENDOR "rtcsync developers")
set(CPACK_PACKAGE_CONTACT "rtcsync developers <maintainers@users.noreply.c-seed-32674b83.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read and set a DS1307/DS3231 real-time clock over I2C")
set(CPACK_PACKAGE_DESCRIPTION "rtcsync keeps a DS1307/DS3231-family real-time-clock chip at I2C address
0x68 in step with the system clock, on any Linux with i2c-dev. Run bare it
prints the chip's time in local time; with the word set-time it writes the
system's UTC time into the chip.
.
The package also has systemd units that set the system clock from the chip
early in boot, and write the system time back into the chip hourly, but only
while the kernel reports the clock synchronised. The tool refuses a chip that
a kernel driver holds.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Debian's label for what the compiler builds, as Debian's tools take it: not
# the kernel's machine, which on a Pi 4 running a 32-bit userland is aarch64
# around an armhf build (and i686 under linux32 around an x86-64 one).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE rtcsync_target
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rtcsync_dumped)
if(NOT rtcsync_dumped EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine failed: the package's architecture is unknown")
elseif(rtcsync_target MATCHES "^x86_64-")
  set(rtcsync_deb_arch amd64)
elseif(rtcsync_target MATCHES "^aarch64-")
  set(rtcsync_deb_arch arm64)
elseif(rtcsync_target MATCHES "^arm.*-gnueabihf$")
  set(rtcsync_deb_arch armhf)
elseif(rtcsync_target MATCHES "^arm.*-gnueabi$")
  set(rtcsync_deb_arch armel)
elseif(rtcsync_target MATCHES "^i[3-6]86-")
  set(rtcsync_deb_arch i386)
else()
  message(FATAL_ERROR "no Debian architecture known for the compiler's target ${rtcsync_target}")
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${rtcsync_deb_arch})

# The packages ship a static binary, which needs nothing; a package made from
# a dynamic build depends on what dpkg-shlibdeps finds it needs (the C
# library: the C++ runtime is linked in).
if(NOT RTCSYNC_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "i2c-tools")
# Enable state kept across upgrades, units stopped on remove, links gone on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

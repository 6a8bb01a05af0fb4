# Shared by the cross toolchains: Debian's cross compiler for
# RTCSYNC_CROSS_TRIPLE, with its libraries and headers under /usr/<triple>,
# and Debian's multiarch packages of the target architecture (GoogleTest:
# libgtest-dev:armhf) under /usr/lib/<triple>, which "/" finds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${RTCSYNC_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${RTCSYNC_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${RTCSYNC_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

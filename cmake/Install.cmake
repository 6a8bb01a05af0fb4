# What `cmake --install` and the packages put where. The units and scripts
# name the installed paths, so they are made at install time for the prefix
# being installed to (/usr for the packages, /usr/local by default).
include(GNUInstallDirs)
set(RTCSYNC_UNITDIR lib/systemd/system CACHE STRING "Where the systemd units go, under the prefix")
set(RTCSYNC_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/rtcsync)
set(RTCSYNC_UDEVRULESDIR lib/udev/rules.d CACHE STRING "Where the udev rules go, under the prefix")

install(TARGETS rtcsync rtcsync-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS rtcsync-restore rtcsync-drift rtcsync-clock-synced RUNTIME DESTINATION ${RTCSYNC_LIBEXECDIR})

# Compressed as Debian wants them: gzip -9, without a timestamp.
set(rtcsync_gz ${PROJECT_BINARY_DIR}/gz)
foreach(pair "man/rtcsync.1;rtcsync.1.gz" "man/rtcsync-status.1;rtcsync-status.1.gz"
             "man/rtcsync-restore.service.8;rtcsync-restore.service.8.gz"
             "man/rtcsync-set-time.service.8;rtcsync-set-time.service.8.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${rtcsync_gz}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${rtcsync_gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source} > ${rtcsync_gz}/${target}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND rtcsync_gz_files ${rtcsync_gz}/${target})
endforeach()
add_custom_target(rtcsync_docs ALL DEPENDS ${rtcsync_gz_files})
install(FILES ${rtcsync_gz}/rtcsync.1.gz ${rtcsync_gz}/rtcsync-status.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${rtcsync_gz}/rtcsync-restore.service.8.gz ${rtcsync_gz}/rtcsync-set-time.service.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${rtcsync_gz}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/bus.conf packaging/rtcsync-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/60-rtcsync.rules DESTINATION ${RTCSYNC_UDEVRULESDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME rtcsync)

install(CODE "
  set(RTCSYNC_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(RTCSYNC_STAGE_DIR \"${PROJECT_BINARY_DIR}/installed\")
  set(RTCSYNC_DIRS \"bin=${CMAKE_INSTALL_BINDIR};libexec=${RTCSYNC_LIBEXECDIR};unit=${RTCSYNC_UNITDIR};doc=${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallGenerated.cmake\")
")

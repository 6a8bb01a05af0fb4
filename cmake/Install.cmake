# What `cmake --install` (and so the Debian package, debian/rules) puts
# where. The units name the installed paths, so they are made at install
# time for the prefix being installed to (/usr for the package, /usr/local by
# default).
include(GNUInstallDirs)
set(RTCSYNC_UNITDIR lib/systemd/system CACHE STRING "Where the systemd units go, under the prefix unless absolute")
set(RTCSYNC_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/rtcsync)
set(RTCSYNC_UDEVRULESDIR lib/udev/rules.d CACHE STRING "Where the udev rules go, under the prefix unless absolute")

install(TARGETS rtcsync rtcsync-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS rtcsync-restore rtcsync-drift rtcsync-clock-synced rtcsync-follow RUNTIME DESTINATION ${RTCSYNC_LIBEXECDIR})

# The man pages name the release; compressed as Debian wants them: gzip -9,
# without a timestamp.
set(rtcsync_gz ${PROJECT_BINARY_DIR}/gz)
foreach(page rtcsync.1 rtcsync-status.1 rtcsync-restore.service.8 rtcsync-set-time.service.8 rtcsync-follow.service.8)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${rtcsync_gz}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${rtcsync_gz}
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/man/${page} > ${rtcsync_gz}/${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND rtcsync_gz_files ${rtcsync_gz}/${page}.gz)
endforeach()
add_custom_target(rtcsync_docs ALL DEPENDS ${rtcsync_gz_files})
install(FILES ${rtcsync_gz}/rtcsync.1.gz ${rtcsync_gz}/rtcsync-status.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${rtcsync_gz}/rtcsync-restore.service.8.gz ${rtcsync_gz}/rtcsync-set-time.service.8.gz
        ${rtcsync_gz}/rtcsync-follow.service.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/bus.conf packaging/rtcsync-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/60-rtcsync.rules DESTINATION ${RTCSYNC_UDEVRULESDIR})

install(CODE "
  set(RTCSYNC_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(RTCSYNC_STAGE_DIR \"${PROJECT_BINARY_DIR}/installed\")
  set(RTCSYNC_DIRS \"bin=${CMAKE_INSTALL_BINDIR};libexec=${RTCSYNC_LIBEXECDIR};unit=${RTCSYNC_UNITDIR};doc=${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallGenerated.cmake\")
")

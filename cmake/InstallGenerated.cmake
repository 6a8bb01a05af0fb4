# Run by `cmake --install` (and CPack): makes the units for the
# prefix being installed to, and installs them. Also included at configure
# time by the tests, with RTCSYNC_ONLY_GENERATE, to make copies that name the
# build tree instead.
foreach(entry ${RTCSYNC_DIRS})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 dir)
  if(IS_ABSOLUTE "${dir}")
    set(rtcsync_${name} "${dir}")
  else()
    set(rtcsync_${name} "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
endforeach()
set(RTCSYNC_BINDIR "${rtcsync_bin}")
set(RTCSYNC_LIBEXECDIR "${rtcsync_libexec}")
set(RTCSYNC_DOCDIR "${rtcsync_doc}")

set(units rtcsync-set-time.service rtcsync-set-time.timer rtcsync-restore.service rtcsync-check.service
          rtcsync-follow.service)
foreach(file ${units})
  configure_file("${RTCSYNC_SOURCE_DIR}/packaging/${file}.in" "${RTCSYNC_STAGE_DIR}/${file}" @ONLY)
endforeach()
# Units with no path of ours in them, as they are.
file(COPY "${RTCSYNC_SOURCE_DIR}/packaging/rtcsync-controller.target" DESTINATION "${RTCSYNC_STAGE_DIR}")
list(APPEND units rtcsync-controller.target)
if(NOT RTCSYNC_ONLY_GENERATE)
  list(TRANSFORM units PREPEND "${RTCSYNC_STAGE_DIR}/")
  file(INSTALL ${units} DESTINATION "${rtcsync_unit}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

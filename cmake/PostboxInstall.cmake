# What "cmake --install" puts on a system, for the Debian package and for a
# hand installation alike: the program, its manual page, the systemd units,
# the options file, the desktop entry and its icons.

include(GNUInstallDirs)

install(TARGETS postbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# postbox(8), built from its scdoc source.
find_program(SCDOC scdoc)
if(SCDOC)
  set(man_page ${CMAKE_BINARY_DIR}/man/postbox.8)
  add_custom_command(
    OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${CMAKE_SOURCE_DIR}/man/postbox.8.scd > ${man_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/postbox.8.scd
    COMMENT "Building the manual page postbox(8)"
    VERBATIM)
  add_custom_target(manpages ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(STATUS "scdoc not found: postbox(8) is neither built nor installed")
endif()

# The units name the installed program and options file. Under /usr they go
# where the system's units are; under any other prefix (/usr/local) into that
# prefix's own lib/systemd/system, which systemd reads as well.
set(POSTBOX_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(POSTBOX_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
find_program(POSTBOX_SYSTEMCTL systemctl PATHS /usr/bin /bin NO_DEFAULT_PATH)
if(NOT POSTBOX_SYSTEMCTL)
  set(POSTBOX_SYSTEMCTL /usr/bin/systemctl)
endif()
set(POSTBOX_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  if(systemd_unit_dir)
    set(POSTBOX_UNIT_DIR ${systemd_unit_dir})
  endif()
endif()
set(unit_source ${CMAKE_SOURCE_DIR}/resources/systemd)
set(unit_build ${CMAKE_BINARY_DIR}/systemd)
foreach(unit wendmoor-postbox.service wendmoor-postbox-collect.service)
  configure_file(${unit_source}/${unit}.in ${unit_build}/${unit} @ONLY)
  install(FILES ${unit_build}/${unit} DESTINATION ${POSTBOX_UNIT_DIR})
endforeach()
install(FILES ${unit_source}/wendmoor-postbox-collect.timer DESTINATION ${POSTBOX_UNIT_DIR})
install(FILES ${unit_source}/wendmoor-postbox.default
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME wendmoor-postbox)

# The desktop entry and the icon at each size it is drawn in.
install(FILES ${CMAKE_SOURCE_DIR}/resources/wendmoor-postbox.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/wendmoor-postbox-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME wendmoor-postbox.png)
endforeach()

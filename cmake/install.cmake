# Install layout, below CMAKE_INSTALL_PREFIX (and DESTDIR, which
# `cmake --install` and CPack honour):
#   bin/kestrune
#   share/man/man1/kestrune.1
#   share/bash-completion/completions/kestrune
#   share/zsh/site-functions/_kestrune   (KESTRUNE_ZSH_COMPLETION_DIR)
#   lib/kestrune/kestrune-spank.so       (where it is built: Slurm's plugin)
# and the target `uninstall`, which removes exactly these files again.
include(GNUInstallDirs)

# zsh searches /usr/local/share/zsh/site-functions everywhere; the directory
# for a distribution's own packages differs (the Debian package moves the file
# to share/zsh/vendor-completions, see deb-layout.cmake).
set(KESTRUNE_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
    CACHE STRING "Directory, relative to the prefix, for the zsh completion function")

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/kestrune.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completions/kestrune.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrune)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_kestrune
        DESTINATION ${KESTRUNE_ZSH_COMPLETION_DIR})

# The plugin finds the binary from its own directory (src/spank/CMakeLists.txt).
if(TARGET kestrune-spank)
  install(TARGETS kestrune-spank LIBRARY DESTINATION ${KESTRUNE_PLUGIN_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The files of the rules above, as `make uninstall` finds them below
# $DESTDIR$PREFIX; the release checks install and uninstall a stage, which
# must then be empty, so this list and the rules cannot drift apart.
set(KESTRUNE_INSTALLED_FILES
    "${CMAKE_INSTALL_BINDIR}/kestrune"
    "${CMAKE_INSTALL_MANDIR}/man1/kestrune.1"
    "${CMAKE_INSTALL_DATADIR}/bash-completion/completions/kestrune"
    "${KESTRUNE_ZSH_COMPLETION_DIR}/_kestrune")
if(TARGET kestrune-spank)
  list(APPEND KESTRUNE_INSTALLED_FILES "${KESTRUNE_PLUGIN_DIR}/kestrune-spank.so")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/uninstall.cmake VERBATIM)

# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the Debian
# package, before it is packed: Debian's zsh searches
# /usr/share/zsh/vendor-completions for the completions of packages, not the
# site-functions directory that `make install` uses below /usr/local.
set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(from "${stage}/${CPACK_KESTRUNE_ZSH_COMPLETION_DIR}")
set(to "${stage}/share/zsh/vendor-completions")
if(EXISTS "${from}/_kestrune" AND NOT from STREQUAL to)
  file(MAKE_DIRECTORY "${to}")
  file(RENAME "${from}/_kestrune" "${to}/_kestrune")
  # Drop the directories that are now empty (site-functions, and zsh/ when
  # the two do not share it).
  while(NOT from STREQUAL stage)
    file(GLOB left "${from}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${from}")
    get_filename_component(from "${from}" DIRECTORY)
  endwhile()
endif()

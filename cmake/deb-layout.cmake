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

# Debian's policy: man pages compressed with gzip -9n, and below
# /usr/share/doc/kestrune the copyright file and the changelog (also
# compressed), all owned by root and mode 0644 like every file here.
execute_process(COMMAND gzip -9nf "${stage}/share/man/man1/kestrune.1" COMMAND_ERROR_IS_FATAL ANY)
set(doc "${stage}/share/doc/kestrune")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KESTRUNE_DEB_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_KESTRUNE_DEB_CHANGELOG}" "${doc}/changelog")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# kestrune links its libraries statically, as one binary that needs none of
# them on the hosts it is copied to; lintian knows libyaml's code when it
# sees it, and says so.
set(overrides "${stage}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(WRITE "${overrides}/kestrune" "kestrune: embedded-library libyaml [usr/bin/kestrune]\n")
file(CHMOD "${overrides}/kestrune" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

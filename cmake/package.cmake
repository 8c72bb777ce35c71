# `cpack -G DEB` in a build tree makes the Debian package from the install
# rules of install.cmake, below /usr.

# The package carries the version that `kestrune version` prints; Debian
# spells a pre-release with "~" so that 0.1.0~dev sorts before 0.1.0.
string(REPLACE "-" "~" kestrune_deb_version "${KESTRUNE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION "${KESTRUNE_VERSION}")
set(CPACK_PACKAGE_VENDOR "kestrune developers")
# The address of the project's maintainers, as its history records them.
set(KESTRUNE_PACKAGE_CONTACT "kestrune developers <maintainers@users.noreply.c-seed-3feb357e.example>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run commands in a rootless bubblewrap sandbox on a stored root filesystem image")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrune runs a command inside a bubblewrap sandbox built on a root filesystem
image from a local, per-user store. It needs no daemon, no root privileges and
no configuration file. Nothing in an image can reach the caller's files
outside it and the bound paths, the terminal's input, the keyrings or the
open files; the network and the resource limits are the host's.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-layout.cmake)
set(CPACK_KESTRUNE_ZSH_COMPLETION_DIR "${KESTRUNE_ZSH_COMPLETION_DIR}")
# The changelog and copyright file every Debian package carries, which
# deb-layout.cmake puts in place. The entry is dated by SOURCE_DATE_EPOCH
# when that is set, so that a build can be reproduced.
string(TIMESTAMP kestrune_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb-changelog.in ${CMAKE_BINARY_DIR}/deb/changelog @ONLY)
set(CPACK_KESTRUNE_DEB_CHANGELOG "${CMAKE_BINARY_DIR}/deb/changelog")
set(CPACK_KESTRUNE_DEB_COPYRIGHT "${CMAKE_CURRENT_LIST_DIR}/deb-copyright")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${kestrune_deb_version}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# bwrap builds every sandbox and tar unpacks every import; the codecs'
# packages (first: isal's igzip inflates gzip layers four times as fast as
# gzip; zstd unpacks .tar.zst archives and zstd layers), quota lets `doctor`
# see group-quota headroom and skopeo copies images from registries. tar is
# essential, so only a version is worth saying: 1.31 is the first that knows
# zstd archives. gzip, which unpacks gzip archives and layers without isal,
# is essential too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, tar (>= 1.31)")
# The codecs' packages are the codec table's (src/image/codec.cpp):
# codec_recommends writes them at build time, and deb-recommends.cmake, which
# cpack reads as it packs, puts them before the other tools' in Recommends.
# A cross build runs no program it builds, and makes no package.
set(CPACK_KESTRUNE_OTHER_RECOMMENDS "quota, skopeo")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb-recommends.cmake)
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(codec_recommends ${CMAKE_SOURCE_DIR}/src/image/codecs/recommends.cpp)
  target_link_libraries(codec_recommends PRIVATE image)
  set(CPACK_KESTRUNE_CODEC_RECOMMENDS ${CMAKE_BINARY_DIR}/deb/codec-recommends)
  add_custom_command(OUTPUT ${CPACK_KESTRUNE_CODEC_RECOMMENDS}
                     COMMAND codec_recommends ${CPACK_KESTRUNE_CODEC_RECOMMENDS}
                     DEPENDS codec_recommends
                     COMMENT "The packages that the codec table recommends"
                     VERBATIM)
  add_custom_target(deb_recommends ALL DEPENDS ${CPACK_KESTRUNE_CODEC_RECOMMENDS})
endif()
# The C library dependency of a dynamically linked binary comes from
# dpkg-shlibdeps; a static binary has none.
if(NOT KESTRUNE_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

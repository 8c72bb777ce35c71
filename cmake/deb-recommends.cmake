# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packs: the package
# recommends the packages of the codec table, which codec_recommends wrote
# at build time (package.cmake), then those of the other tools.
if(NOT EXISTS "${CPACK_KESTRUNE_CODEC_RECOMMENDS}")
  message(FATAL_ERROR "the codec table's packages (deb/codec-recommends) are missing: "
                      "build the target deb_recommends before cpack (make deb does)")
endif()
file(STRINGS "${CPACK_KESTRUNE_CODEC_RECOMMENDS}" codecs LIMIT_COUNT 1)
if(codecs)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${codecs}, ${CPACK_KESTRUNE_OTHER_RECOMMENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CPACK_KESTRUNE_OTHER_RECOMMENDS}")
endif()

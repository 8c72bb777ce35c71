# kestrune's version, in this one place. The number is the top-level
# project's version; `kestrune version` prints it with the pre-release mark,
# and the Debian package carries the same (spelt 0.1.0~dev there). The man
# page's title line names it too, which the release checks compare.
set(KESTRUNE_VERSION_NUMBER 0.1.0)
set(KESTRUNE_VERSION "${KESTRUNE_VERSION_NUMBER}-dev")

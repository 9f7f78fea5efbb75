# Writes the public root certificates of a folder (one PEM file each, "*.crt") into one bundle, in
# file-name order, each ended by a line feed.
# Usage: cmake -DDIR=... -DOUTPUT=... -P concat_roots.cmake
file(GLOB files LIST_DIRECTORIES false "${DIR}/*.crt")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no root certificates in ${DIR}")
endif()
set(bundle "")
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(APPEND bundle "${text}")
  if(NOT bundle MATCHES "\n$")
    string(APPEND bundle "\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp" "${bundle}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

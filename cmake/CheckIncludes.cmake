# cmake -DFORBIDDEN=<prefix> -DSTAMP=<file> -DSOURCES=<a;b;...> -P CheckIncludes.cmake
# Fails the build when one of SOURCES includes a header under FORBIDDEN:
# the layers below a folder never reach up into it.
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${FORBIDDEN}")
  if(lines)
    list(GET lines 0 first)
    string(REGEX REPLACE "[\"<>]" "" first "${first}")
    message(FATAL_ERROR "${source} includes a header of ${FORBIDDEN} (${first})")
  endif()
endforeach()
file(TOUCH "${STAMP}")

# Writes a document template with the project's version (and the maintainer) filled in:
#   cmake -DIN=<template> -DOUT=<file> -DPROJECT_VERSION=<v> -DPAGELINKS_MAINTAINER=<m> -P ...
# Run at build time, beside the compression of the same file, so that one build step makes
# a document from its template and a changed template is picked up by a plain rebuild.
foreach(var IN ITEMS IN OUT PROJECT_VERSION PAGELINKS_MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fill-version.cmake: ${var} is not set")
  endif()
endforeach()
configure_file(${IN} ${OUT} @ONLY)

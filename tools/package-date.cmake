# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): every date in the package, of
# the archive members and of the files in them, is SOURCE_DATE_EPOCH, which cpack reads from
# its environment. Unless the caller set it, it is the date of the commit the tree is at,
# so that two builds of one commit give the same bytes; a tree without git history keeps
# the dates of its files.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(PAGELINKS_GIT git)
  if(PAGELINKS_GIT)
    execute_process(COMMAND ${PAGELINKS_GIT} -C ${CPACK_PAGELINKS_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      RESULT_VARIABLE status)
    if(status EQUAL 0 AND commit_date MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_date})
    endif()
  endif()
endif()

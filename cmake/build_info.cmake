# Writes the source file that carries the version and the commit the binary is built from.
# Run at every build (cmake -P), so a new commit shows without configuring again; the file is
# rewritten only when its text changes, so an unchanged commit rebuilds nothing.
#
# In: MIG_SOURCE_DIR, MIG_TEMPLATE, MIG_OUTPUT, MIG_VERSION, and MIG_COMMIT when the builder
# names the commit itself (a build from a source archive, outside any git checkout).

if(NOT MIG_COMMIT)
  set(MIG_COMMIT "unknown")
  find_program(MIG_GIT git)
  if(MIG_GIT)
    execute_process(COMMAND "${MIG_GIT}" -C "${MIG_SOURCE_DIR}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_status ERROR_QUIET)
    if(head_status EQUAL 0 AND head)
      set(MIG_COMMIT "${head}")
      # Tracked files that differ from the commit: the binary is not that commit's.
      execute_process(COMMAND "${MIG_GIT}" -C "${MIG_SOURCE_DIR}" status --porcelain
                              --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE status_status ERROR_QUIET)
      if(status_status EQUAL 0 AND changes)
        string(APPEND MIG_COMMIT "-dirty")
      endif()
    endif()
  endif()
endif()

configure_file("${MIG_TEMPLATE}" "${MIG_OUTPUT}" @ONLY)

# Run by cpack once the files are staged, before the .debs are made: fills
# in each package's Depends from its staged programs and libraries with
# dpkg-shlibdeps. kovra-keypad also depends on the kovra it was built with,
# which runs its keypad program only when it is of the same build.
#
# CPack's own shlibdeps step would do the same, but it also adds postinst and
# postrm scripts that run ldconfig whenever a shared object lies under
# /usr/lib; quillet.so is a plug-in in /usr/lib/quillet, outside the loader's
# path, so those scripts would be useless.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
function(kovra_shlibdeps stage result)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${stage}/*")
  set(elf_files)
  foreach(f IN LISTS files)
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${f}")
    endif()
  endforeach()
  if(NOT elf_files)
    message(FATAL_ERROR "shlibdeps: no programs or libraries staged in ${stage}")
  endif()
  # dpkg-shlibdeps wants a debian/control file in its working folder.
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(WRITE "${work}/debian/control" "")
  execute_process(
    COMMAND dpkg-shlibdeps -O ${elf_files}
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${work}")
  if(NOT status EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "shlibdeps: dpkg-shlibdeps failed (${status}):\n${err}${out}")
  endif()
  set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

kovra_shlibdeps("${CPACK_TEMPORARY_INSTALL_DIRECTORY}/kovra" depends)
set(CPACK_DEBIAN_KOVRA_PACKAGE_DEPENDS "${depends}")
kovra_shlibdeps("${CPACK_TEMPORARY_INSTALL_DIRECTORY}/keypad" depends)
set(CPACK_DEBIAN_KEYPAD_PACKAGE_DEPENDS "kovra (= ${CPACK_PACKAGE_VERSION}), ${depends}")
message(STATUS "shlibdeps: kovra Depends: ${CPACK_DEBIAN_KOVRA_PACKAGE_DEPENDS}")
message(STATUS "shlibdeps: kovra-keypad Depends: ${CPACK_DEBIAN_KEYPAD_PACKAGE_DEPENDS}")

# Installs the build into PREFIX and runs the installed command with the installed plugin.
# cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=...
#       -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status})")
endif()
foreach(installed ${BINDIR}/quadrivista ${LIBDIR}/quadrivista/libQuadrivista.so
        ${INCLUDEDIR}/quadrivista/avisynth.h)
  if(NOT EXISTS ${PREFIX}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
set(expected 3)
if(MEDIA_MODULE)  # the FFmpeg part of the command, beside the plugin
  if(NOT EXISTS ${PREFIX}/${LIBDIR}/quadrivista/libquadrivista-media.so)
    message(FATAL_ERROR "not installed: ${LIBDIR}/quadrivista/libquadrivista-media.so")
  endif()
  set(expected 4)
endif()
file(GLOB_RECURSE everything RELATIVE ${PREFIX} ${PREFIX}/*)
list(LENGTH everything count)
if(NOT count EQUAL expected)
  message(FATAL_ERROR "installed more than the command, the plugin, the header and the FFmpeg "
                      "module: ${everything}")
endif()

set(command ${PREFIX}/${BINDIR}/quadrivista)
execute_process(COMMAND ${command} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^quadrivista ${VERSION}[ \n]")
  message(FATAL_ERROR "--version printed '${version}' (status ${status}), not version ${VERSION}")
endif()

# Album comes from the plugin: the command finds it from its own folder, not the build's.
file(WRITE ${PREFIX}/album.avs
     "BlankClip(length=10, width=320, height=240, pixel_type=\"YV12\")\nAlbum(last, last)\n")
execute_process(COMMAND ${command} --info ${PREFIX}/album.avs WORKING_DIRECTORY ${PREFIX}
                OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT info MATCHES "frames: 10")
  message(FATAL_ERROR "the installed command did not run Album (status ${status}):\n${info}${errors}")
endif()

# FFmpeg's functions come from the installed module, loaded when the script first names one.
if(MEDIA_MODULE)
  file(WRITE ${PREFIX}/convert.avs
       "BlankClip(length=10, width=320, height=240, pixel_type=\"YV12\")\nConvertToRGB32()\n")
  execute_process(COMMAND ${command} --info ${PREFIX}/convert.avs WORKING_DIRECTORY ${PREFIX}
                  OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT info MATCHES "pixel_type: RGB32")
    message(FATAL_ERROR "the installed command did not load its FFmpeg module (status "
                        "${status}):\n${info}${errors}")
  endif()
endif()

# The versions of stb_image and libdeflate the library was made for.
#
# The guards in src/codec/*/guard.cpp refuse what Debian's stb_image 2.27
# mishandles, and the fast decoders are proven against its pixels (its
# rounding, its upsampling, the streams it takes and refuses): another
# version may decode differently or mishandle other streams, and nothing
# here would notice. The PNG writer's bytes are libdeflate's, so its version
# decides the files written. A different version is refused, not tried.
#
# Used by the top-level CMakeLists.txt, and run as a script by the test
# that shows the refusal:
#   cmake -DSTB_IMAGE_HEADER=... -DLIBDEFLATE_HEADER=... -P pinned_dependencies.cmake
set(VANTRI_STB_IMAGE_VERSION "2.27")
set(VANTRI_LIBDEFLATE_VERSION "1.14")

function(vantri_check_stb_image header)
  file(STRINGS "${header}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "stb_image - v([0-9.]+) ")
    message(FATAL_ERROR "${header} does not say which stb_image it is; "
      "vantri needs stb_image ${VANTRI_STB_IMAGE_VERSION} (Debian's libstb-dev 0.0~git20220908)")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL VANTRI_STB_IMAGE_VERSION)
    message(FATAL_ERROR "${header} is stb_image ${CMAKE_MATCH_1}, but vantri's decoder guards and "
      "its fast decoders' exactness were made for stb_image ${VANTRI_STB_IMAGE_VERSION} "
      "(Debian's libstb-dev 0.0~git20220908): another version may decode pictures differently "
      "or mishandle streams the guards do not know. Install that version, or point "
      "STB_INCLUDE_DIR at a copy of it.")
  endif()
endfunction()

function(vantri_check_libdeflate header)
  file(STRINGS "${header}" line REGEX "^#define LIBDEFLATE_VERSION_STRING")
  if(NOT line MATCHES "\"([0-9.]+)\"")
    message(FATAL_ERROR "${header} does not say which libdeflate it is; vantri needs libdeflate "
      "${VANTRI_LIBDEFLATE_VERSION}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL VANTRI_LIBDEFLATE_VERSION)
    message(FATAL_ERROR "${header} is libdeflate ${CMAKE_MATCH_1}, but vantri's PNG files are "
      "made with libdeflate ${VANTRI_LIBDEFLATE_VERSION} (Debian 12's libdeflate-dev): another "
      "version may write different bytes. Install that version, or point "
      "LIBDEFLATE_INCLUDE_DIR and LIBDEFLATE_STATIC_LIBRARY at a build of it.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vantri_check_stb_image("${STB_IMAGE_HEADER}")
  vantri_check_libdeflate("${LIBDEFLATE_HEADER}")
endif()

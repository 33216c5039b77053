# Libraries of the Windows cross build (toolchain file cmake/mingw-w64-x86_64.cmake).
# PELORIX_MINGW_PREFIX is the folder that scripts/windows-libs prints: static libjpeg-turbo,
# libpng, RE2, libcurl (Schannel), fmt, Leptonica and Tesseract built from Debian's source packages. zlib is Debian's
# libz-mingw-w64-dev; Boost (header-only parts) and nlohmann-json come from the host through a
# folder of links, so no other host header can reach a Windows compile. Crypto is CNG (bcrypt).
set(PELORIX_MINGW_PREFIX "$ENV{PELORIX_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built Windows libraries")
if(NOT PELORIX_MINGW_PREFIX OR NOT EXISTS "${PELORIX_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "PELORIX_MINGW_PREFIX must name the folder printed by scripts/windows-libs")
endif()
set(_mingw_sysroot /usr/x86_64-w64-mingw32)

function(pelorix_static_lib target)
  cmake_parse_arguments(A "" "" "FILES;INCLUDES;DEFINES;LINK" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  foreach(f IN LISTS A_FILES)
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${target}: ${f} is missing (re-run scripts/windows-libs)")
    endif()
  endforeach()
  target_link_libraries(${target} INTERFACE ${A_FILES} ${A_LINK})
  target_include_directories(${target} SYSTEM INTERFACE ${A_INCLUDES})
  target_compile_definitions(${target} INTERFACE ${A_DEFINES})
endfunction()

set(_p ${PELORIX_MINGW_PREFIX})
pelorix_static_lib(ZLIB::ZLIB FILES ${_mingw_sysroot}/lib/libz.a)
pelorix_static_lib(JPEG::JPEG FILES ${_p}/lib/libjpeg.a INCLUDES ${_p}/include)
pelorix_static_lib(PNG::PNG FILES ${_p}/lib/libpng16.a INCLUDES ${_p}/include LINK ZLIB::ZLIB)
pelorix_static_lib(fmt::fmt FILES ${_p}/lib/libfmt.a INCLUDES ${_p}/include)
pelorix_static_lib(pelorix_re2 FILES ${_p}/lib/libre2.a INCLUDES ${_p}/include LINK Threads::Threads)
# Tesseract before Leptonica, Leptonica before the image libraries it reads with.
pelorix_static_lib(pelorix_tesseract FILES ${_p}/lib/libtesseract53.a ${_p}/lib/libleptonica-1.82.0.a
  INCLUDES ${_p}/include LINK PNG::PNG JPEG::JPEG ZLIB::ZLIB)
# libcurl before zlib; CURL_STATICLIB or the users want __imp_curl_* from a DLL.
pelorix_static_lib(pelorix_curl FILES ${_p}/lib/libcurl.a INCLUDES ${_p}/include DEFINES CURL_STATICLIB
  LINK ZLIB::ZLIB ws2_32 crypt32 bcrypt secur32 wldap32 iphlpapi)

set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(d boost nlohmann)
  if(NOT EXISTS /usr/include/${d})
    message(FATAL_ERROR "/usr/include/${d} is missing (libboost-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${d} ${_host_headers}/${d} SYMBOLIC)
endforeach()
pelorix_static_lib(Boost::boost INCLUDES ${_host_headers} LINK ws2_32 mswsock)
pelorix_static_lib(nlohmann_json::nlohmann_json INCLUDES ${_host_headers})
pelorix_static_lib(pelorix_crypto LINK bcrypt)

enable_language(RC)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")  # the resource texts are UTF-8

# Windows 10 API level; wide-character Windows API; Boost's system messages as UTF-8 (its
# default is the ANSI code page, which would put cp1251 bytes into Russian error texts).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX BOOST_SYSTEM_USE_UTF8)
# Statically linked: the executable needs only the system's own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
set(PELORIX_WINDOWS_SYSTEM_LIBS ws2_32 mswsock iphlpapi bcrypt ole32 oleaut32 advapi32 user32 shell32 uuid)

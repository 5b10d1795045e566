# Generated inputs of velmora_context: the build settings header, the start page with the configured site
# address, its packed (Brotli) form, and the default window icon's pixels.

# A C++ string literal holding <value> byte for byte. Plain text stays readable; anything else (quotes,
# backslashes, control or non-ASCII bytes from the command line) is written as \x escapes. Each escape is
# followed by another backslash or the closing quote, so no escape swallows a following hex digit.
function(velmora_cxx_literal out value)
  if(value MATCHES "^[A-Za-z0-9 :/._+=~@%,;!()*-]*$")
    set(${out} "\"${value}\"" PARENT_SCOPE)
    return()
  endif()
  string(HEX "${value}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

# The site host, for the update endpoint's default.
if(NOT VELMORA_SITE_ADDRESS MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://(\\[[0-9A-Fa-f:.]+\\]|[^][/?#@:]+)(:[0-9]*)?$")
  message(FATAL_ERROR "VELMORA_SITE_ADDRESS must be an absolute http(s) address without a path: "
                      "'${VELMORA_SITE_ADDRESS}'")
endif()
set(velmora_site_host "${CMAKE_MATCH_1}")
set(velmora_default_endpoint "https://velmoracampus.com/indir/dosya/mac/latest.json")
set(velmora_endpoint "${VELMORA_UPDATE_ENDPOINT}")
if(velmora_endpoint STREQUAL velmora_default_endpoint OR velmora_endpoint STREQUAL "")
  set(velmora_endpoint "https://${velmora_site_host}/indir/dosya/mac/latest.json")
endif()

# The development key: its secret half was discarded, so nothing can be signed for it.
set(velmora_pubkey "${VELMORA_UPDATE_PUBKEY}")
if(velmora_pubkey STREQUAL "")
  set(velmora_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzQ2RTRDOTI0NDZERTdERApSV1RkNTIxRWtreHV4QWZOM3hiL3RRUG11WElQaHAxSERVTjRlSmxURTdqUnVWYWRNejFNYUZ0dQo=")
endif()

velmora_cxx_literal(VELMORA_SITE_ADDRESS_LITERAL "${VELMORA_SITE_ADDRESS}")
velmora_cxx_literal(VELMORA_WWW_SITE_HOST_LITERAL "${VELMORA_WWW_SITE_HOST}")
velmora_cxx_literal(VELMORA_UPDATE_ENDPOINT_LITERAL "${velmora_endpoint}")
velmora_cxx_literal(VELMORA_UPDATE_PUBKEY_LITERAL "${velmora_pubkey}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/velmora/settings.hpp
               @ONLY)

# The start page with the configured site address as its fallback home page. The address goes into a
# script string, so it is escaped for JavaScript and cannot close the script element.
string(REPLACE "\\" "\\\\" velmora_site_js "${VELMORA_SITE_ADDRESS}")
string(REPLACE "\"" "\\\"" velmora_site_js "${velmora_site_js}")
string(REPLACE "<" "\\x3c" velmora_site_js "${velmora_site_js}")
string(REPLACE "\n" "\\n" velmora_site_js "${velmora_site_js}")
string(REPLACE "\r" "\\r" velmora_site_js "${velmora_site_js}")
set(SITE_ADDRESS "${velmora_site_js}")
set(VELMORA_START_PAGE ${PROJECT_BINARY_DIR}/dist/index.html)
configure_file(${PROJECT_SOURCE_DIR}/dist/index.html ${VELMORA_START_PAGE} @ONLY)
unset(SITE_ADDRESS)

# The packing tool runs on the build machine.
add_executable(velmora_pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets.cpp)
target_link_libraries(velmora_pack_assets PRIVATE PkgConfig::BROTLIENC)
velmora_target(velmora_pack_assets)

set(velmora_packed_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/packed_assets.cpp)
add_custom_command(
  OUTPUT ${velmora_packed_cpp}
  COMMAND velmora_pack_assets ${velmora_packed_cpp} /index.html=${VELMORA_START_PAGE}
  DEPENDS velmora_pack_assets ${VELMORA_START_PAGE} ${PROJECT_SOURCE_DIR}/dist/index.html
  COMMENT "Packing the start page"
  VERBATIM)
target_sources(velmora_context PRIVATE ${velmora_packed_cpp})

# The default window icon's raw pixels (32 x 32 RGBA).
velmora_embed_file(velmora_context WINDOW_ICON_RGBA ${PROJECT_SOURCE_DIR}/icons/32x32.rgba)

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
if(NOT VELMORA_SITE_ADDRESS MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://(\\[[0-9A-Fa-f:.]+\\]|[^][/?#@:]+)(:[0-9]*)?/?$")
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

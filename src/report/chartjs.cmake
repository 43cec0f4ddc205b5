# Checks the vendored Chart.js against the SRI hash the page pins for the CDN copy, then embeds it as
# vk::assets::chart_umd_js(). Run at build time: -DIN=chart.umd.js -DOUT=file.cpp -DSRI=sha384-...
file(SHA384 ${IN} hex)
# Base64 of the 48-byte digest: 16 groups of 3 bytes, no padding.
set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(b64 "")
foreach(i RANGE 0 15)
  math(EXPR at "${i} * 6")
  string(SUBSTRING "${hex}" ${at} 6 group)
  math(EXPR v "0x${group}")
  foreach(shift 18 12 6 0)
    math(EXPR idx "(${v} >> ${shift}) & 63")
    string(SUBSTRING "${alphabet}" ${idx} 1 c)
    string(APPEND b64 "${c}")
  endforeach()
endforeach()
if(NOT "sha384-${b64}" STREQUAL "${SRI}")
  message(FATAL_ERROR "${IN} has sha384-${b64}, not the pinned ${SRI}")
endif()
file(READ ${IN} text)
string(TOLOWER "${text}" lower)
string(FIND "${lower}" "</script" close_at)
string(FIND "${text}" "<!--" comment_at)
if(NOT close_at EQUAL -1 OR NOT comment_at EQUAL -1)
  message(FATAL_ERROR "${IN} holds </script or <!--, which would end or bend an inline script element")
endif()
file(READ ${IN} bytes HEX)
string(LENGTH "${bytes}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE ${OUT} "// Generated at build time from third_party/chartjs/chart.umd.js; do not edit.\n"
  "#include <string_view>\nnamespace vk::assets {\n"
  "static const unsigned char chart_bytes[] = {${bytes} 0};\n"
  "std::string_view chart_umd_js() { return {reinterpret_cast<const char*>(chart_bytes), ${n}}; }\n}\n")

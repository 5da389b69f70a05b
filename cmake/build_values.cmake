# Checks the build values before they are written into build_values.h.
#
# The update and status bases are a scheme and a host (a port is allowed for
# local test servers), never a path: the addresses are formed by appending
# fixed paths to them. Every value becomes a C++ string literal, so quotes,
# backslashes and line ends are refused.
foreach(base ZEL_UPDATE_BASE ZEL_STATUS_BASE)
  if(NOT "${${base}}" MATCHES "^https?://[^/?#@ ]+$")
    message(FATAL_ERROR "${base} must be a scheme and a host with no path, such as "
                        "http://updates.example.com; got \"${${base}}\"")
  endif()
endforeach()
foreach(value ZEL_BUILD_VERSION ZEL_APP_ENV ZEL_CLIENT_NAME ZEL_CENTER_CODE_PREFIX
              ZEL_UPDATE_BASE ZEL_STATUS_BASE ZEL_LIVE_SB_UPDATE_URL)
  if("${${value}}" MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "${value} must not hold quotes, backslashes or line ends")
  endif()
endforeach()

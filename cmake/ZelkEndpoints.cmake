# Every outside endpoint is a build setting. The Windows product build uses the real services;
# the build for this development machine points every one of them at loopback, so nothing it
# runs ever leaves the machine.
if(WIN32)
  set(_zelk_default_loopback OFF)
else()
  set(_zelk_default_loopback ON)
endif()
option(ZELK_LOOPBACK_ENDPOINTS "Point every outside endpoint at loopback" ${_zelk_default_loopback})

# On Linux one program, cloudsim, plays every outside HTTPS service (web API, update
# server, address lookups) on loopback; this is the port the development build expects it on.
set(ZELK_CLOUDSIM_PORT 17443 CACHE STRING "Loopback HTTPS port of cloudsim in the development build")

# find_package(OpenImageIO) for the command and its tests. Debian's package config lists
# /usr/include/opencv4 among the target's include folders even when OpenCV is not installed,
# which CMake refuses; folders that do not exist are dropped.
#
# Debian's libimath-dev also exports Imath::PyImath_Python3_11, whose library ships in the
# separate python3-imath package; without that package every find of Imath prints a status
# message of nine lines about the missing libPyImath_Python3_11-3_1.so. Nothing here uses the
# Python binding, so Imath is found first with status messages held back (warnings and errors
# still show); OpenImageIO's own find of Imath then reuses these targets and says nothing.
if(NOT TARGET Imath::Imath)
  if(DEFINED CMAKE_MESSAGE_LOG_LEVEL)
    set(ovalith_log_level "${CMAKE_MESSAGE_LOG_LEVEL}")
  endif()
  set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
  find_package(Imath CONFIG QUIET)
  if(DEFINED ovalith_log_level)
    set(CMAKE_MESSAGE_LOG_LEVEL "${ovalith_log_level}")
    unset(ovalith_log_level)
  else()
    unset(CMAKE_MESSAGE_LOG_LEVEL)
  endif()
endif()
find_package(OpenImageIO REQUIRED)
foreach(prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
  get_target_property(dirs OpenImageIO::OpenImageIO ${prop})
  if(dirs)
    set(kept "")
    foreach(dir IN LISTS dirs)
      if(EXISTS "${dir}")
        list(APPEND kept "${dir}")
      endif()
    endforeach()
    set_target_properties(OpenImageIO::OpenImageIO PROPERTIES ${prop} "${kept}")
  endif()
endforeach()

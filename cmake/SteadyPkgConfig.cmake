# var_steady_pkg_target(PREFIX)
#
# Gives the imported target PkgConfig::PREFIX of pkg_check_modules the same
# include directories and compile options on every configure. pkg-config
# answers some packages' directories as "-isystem DIR" (libzmq's
# mit-krb5): a first configure makes DIR an include directory, a later one,
# reading its cache, a compile option, so every compile line changes and
# everything using the target rebuilds. Both are read here from the cached
# PREFIX_CFLAGS, the same on every run.
function(var_steady_pkg_target prefix)
  set(directories "")
  set(options "")
  set(next_is_directory FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS)
    if(next_is_directory)
      list(APPEND directories "${flag}")
      set(next_is_directory FALSE)
    elseif(flag STREQUAL "-isystem" OR flag STREQUAL "-I")
      set(next_is_directory TRUE)
    elseif(flag MATCHES "^-(I|isystem)(.+)$")
      list(APPEND directories "${CMAKE_MATCH_2}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${directories}" INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()

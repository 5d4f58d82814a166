# var_versioned_library(TARGET): gives a shared library the project's
# version and a soname of its major version (libNAME.so.MAJOR). The
# unversioned libNAME.so stays beside it as a link, built and installed:
# companions are loaded by that name, and programs link through it.
function(var_versioned_library target)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

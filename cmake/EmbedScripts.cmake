# Page scripts and the bridge's two scripts live as .js files in the source tree and are compiled
# in as byte arrays, so that they can be checked as JavaScript. Included from src/CMakeLists.txt once the layers exist.
#
# vx_embed_scripts(<target> <namespace> <name> NAME file.js [NAME file.js ...]) generates
# <build>/generated/scripts/<name>.cpp defining `const std::string_view NAME` in <namespace> for
# each file (its bytes exactly) and adds it to <target>; the header that declares the names is
# the module's own.

set(VX_EMBED_SCRIPT_TOOL ${CMAKE_CURRENT_LIST_DIR}/embed_scripts_run.cmake)

function(vx_embed_scripts target namespace name)
  set(output ${CMAKE_BINARY_DIR}/generated/scripts/${name}.cpp)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "vx_embed_scripts(${name}): NAME file pairs expected")
  endif()
  set(files)
  set(arguments)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} constant)
    list(GET pairs ${j} file)
    list(APPEND files ${file})
    list(APPEND arguments "${constant}=${file}")
  endforeach()
  string(REPLACE ";" "|" arguments "${arguments}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DSCRIPTS=${arguments}
            -P ${VX_EMBED_SCRIPT_TOOL}
    DEPENDS ${files} ${VX_EMBED_SCRIPT_TOOL}
    COMMENT "Embedding page scripts (${name})"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

set(_vx_src ${CMAKE_SOURCE_DIR}/src)
vx_embed_scripts(vx_lib page_scripts page_scripts
  OFFLINE_BANNER_SCRIPT ${_vx_src}/lib/page_scripts/offline_banner.js
  LOCKDOWN_GLOBAL_TEMPLATE ${_vx_src}/lib/page_scripts/lockdown_global.js
  LOGIN_NAVIGATION_SCRIPT ${_vx_src}/lib/page_scripts/login_navigation.js
  OLD_WEBKIT_GUARD_SCRIPT ${_vx_src}/lib/page_scripts/old_webkit_guard.js)
vx_embed_scripts(vx_lockdown lockdown::keyboard escape_filter
  ESCAPE_FILTER_SCRIPT ${_vx_src}/lockdown/keyboard/escape_filter.js)
vx_embed_scripts(vx_downloads downloads toast
  TOAST_SCRIPT ${_vx_src}/downloads/toast.js)
vx_embed_scripts(vx_shell shell bridge_scripts
  BRIDGE_PAGE_SCRIPT ${_vx_src}/shell/bridge_page.js
  BRIDGE_WORLD_SCRIPT ${_vx_src}/shell/bridge_world.js
  OPENER_SCRIPT ${_vx_src}/shell/opener.js)

# Default paths compiled into the agent, the tools and the simulated gateway.
# A default build keeps a gateway's fixed layout (/lib/libdev.so, /etc/Varkel/,
# /var/lib/simgw/); CPE_PATHS_FROM_PREFIX=ON derives them from the install
# prefix instead (GNUInstallDirs), as a distribution package wants. Each can
# also be given on its own; the environment variables still override them at
# run time.
include(GNUInstallDirs)

option(CPE_PATHS_FROM_PREFIX "Derive the default paths from the install prefix" OFF)

# Private library folder of the agent: libdev.so and libvalmer.so have no
# versioned soname, so they stay out of the public library path.
set(CPE_PKG_LIBDIR ${CMAKE_INSTALL_LIBDIR}/cpe-agent)

if(CPE_PATHS_FROM_PREFIX)
  set(_cpe_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR}/Varkel)
  set(_cpe_libdev ${CMAKE_INSTALL_PREFIX}/${CPE_PKG_LIBDIR}/libdev.so)
  set(_cpe_var_lib ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib)
  set(_cpe_simgw ${_cpe_var_lib}/simgw/)
else()
  set(_cpe_etc /etc/Varkel)
  set(_cpe_libdev /lib/libdev.so)
  set(_cpe_var_lib /var/lib)
  set(_cpe_simgw /var/lib/simgw/)
endif()

# cpe_default_path(NAME DERIVED DOC): cache entry NAME, empty = DERIVED.
function(cpe_default_path name derived doc)
  set(${name} "" CACHE STRING "${doc} (empty: derived from the layout)")
  if(${name} STREQUAL "")
    set(${name}_VALUE ${derived} PARENT_SCOPE)
  else()
    set(${name}_VALUE ${${name}} PARENT_SCOPE)
  endif()
endfunction()

cpe_default_path(CPE_DEFAULT_CONF_DIR ${_cpe_etc}/conf/ "Configuration directory the service passes with -F")
cpe_default_path(CPE_DEFAULT_LIBDEV_PATH ${_cpe_libdev} "Default of CPE_LIBDEV_PATH")
cpe_default_path(CPE_DEFAULT_DIAG_DIR ${_cpe_etc}/diagnostics/ "Default of CPE_DIAG_DIR")
cpe_default_path(CPE_DEFAULT_CLI_KEY_PATH ${_cpe_etc}/conf/param.xml "Default of CPE_CLI_KEY_PATH")
cpe_default_path(CPE_DEFAULT_VALMER_STORE ${_cpe_etc}/valmer.db "Default of VALMER_STORE")
cpe_default_path(CPE_DEFAULT_SIMGW_STATE_DIR ${_cpe_simgw} "Default of SIMGW_STATE_DIR")
cpe_default_path(CPE_DEFAULT_LINUX_STATE_DIR ${_cpe_var_lib}/cpe-linux/ "Default of CPE_LINUX_STATE_DIR")

set(CPE_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpe_build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/cpe_build_config.h @ONLY)
set(CPE_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)

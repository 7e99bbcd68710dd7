# Install rules (cmake --install, DESTDIR honoured). The prefix is chosen when
# configuring (-DCMAKE_INSTALL_PREFIX): the unit and the compiled-in defaults
# name it. Two components:
#   agent  the agent, the operator tools, the data models, the example
#          configuration and the systemd unit
#   simgw  the simulated gateway (libdev.so, libvalmer.so), which a gateway
#          maker leaves out to install the gateway's own libraries
#          (cmake --install build --component agent)

set(CPE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the prefix or absolute")
set(CPE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/cpe-agent)

# The tools find libvalmer.so in the agent's private library folder.
file(RELATIVE_PATH _cpe_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CPE_PKG_LIBDIR})
set_target_properties(cpe_cmd udp_conn_req valmer_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${_cpe_bin_to_lib}")

install(TARGETS cpe_agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT agent)
install(TARGETS cpe_cmd udp_conn_req valmer_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/examples/param.xml ${CMAKE_SOURCE_DIR}/examples/param_tr181.xml
        DESTINATION ${CPE_DATA_DIR}/models COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/examples/full/param.xml ${CMAKE_SOURCE_DIR}/examples/full/param_tr181.xml
        DESTINATION ${CPE_DATA_DIR}/models/full COMPONENT agent)

# The example configuration and the unit name the paths of this build. The
# unit's writable folders: the configuration directory (state files), the
# diagnostics folder, the store's folder (rewritten through a temporary file
# beside it) and the simulated gateway's state.
get_filename_component(_cpe_conf ${CPE_DEFAULT_CONF_DIR_VALUE} ABSOLUTE)
get_filename_component(_cpe_diag ${CPE_DEFAULT_DIAG_DIR_VALUE} ABSOLUTE)
get_filename_component(_cpe_store ${CPE_DEFAULT_VALMER_STORE_VALUE} DIRECTORY)
get_filename_component(_cpe_simgw ${CPE_DEFAULT_SIMGW_STATE_DIR_VALUE} ABSOLUTE)
set(_cpe_rw)
foreach(d ${_cpe_conf} ${_cpe_diag} ${_cpe_store} ${_cpe_simgw})
  # A folder inside another one of the list is writable already.
  set(_covered OFF)
  foreach(o ${_cpe_conf} ${_cpe_diag} ${_cpe_store} ${_cpe_simgw})
    string(FIND "${d}/" "${o}/" _at)
    if(_at EQUAL 0 AND NOT d STREQUAL o)
      set(_covered ON)
    endif()
  endforeach()
  if(NOT _covered)
    list(APPEND _cpe_rw "-${d}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _cpe_rw)
list(JOIN _cpe_rw " " CPE_UNIT_RW_PATHS)
configure_file(${CMAKE_SOURCE_DIR}/dist/cpe-agent.default.in ${CMAKE_BINARY_DIR}/dist/cpe-agent.default @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/cpe-agent.service.in ${CMAKE_BINARY_DIR}/dist/cpe-agent.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/cpe-agent.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME cpe-agent COMPONENT agent)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/dist/provision-store.sh DESTINATION ${CPE_DATA_DIR}/examples COMPONENT agent)
install(FILES ${CMAKE_BINARY_DIR}/dist/cpe-agent.service DESTINATION ${CPE_SYSTEMD_UNIT_DIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cpe-agent COMPONENT agent)

install(TARGETS dev valmer LIBRARY DESTINATION ${CPE_PKG_LIBDIR} COMPONENT simgw)

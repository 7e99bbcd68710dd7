#!/bin/sh
# Example: provisions the configuration store with the settings the agent
# reads at every start (the ACS and connection-request settings). Copy it,
# fill in the values, run it once as root, then restart the agent:
#   systemctl restart cpe-agent
# The store is $VALMER_STORE, or the default of this build (valmer_tool -f
# names another file).
set -eu

valmer_tool set 0x300005 http://acs.example.net:7547/acs   # ACS URL (http:// or https://)
valmer_tool set 0x300006 cpe-user                           # user name the agent gives the ACS
valmer_tool set 0x300007 cpe-password                       # its password
valmer_tool set 0x300020 1                                  # periodic inform: 1 on, 0 off
valmer_tool set 0x300021 3600                               # periodic inform interval (s)
valmer_tool set 0x300011 7547                               # connection-request port
valmer_tool set 0x300012 acs-user                           # user name the ACS gives the agent
valmer_tool set 0x300013 acs-password                       # its password
valmer_tool set 0x30000a 0                                  # data model served: 0 TR-098, 1 TR-181
valmer_tool list

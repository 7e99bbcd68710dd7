// SOAP faults with which the ACS answers the CPE's own requests.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

// 0 when the fault was dealt with (an Inform to re-send may now be in
// xmlroot), -1 when the session is to end.
int process_soap_fault(cwmp::AcsSession &session, mxml_node_t *fault);

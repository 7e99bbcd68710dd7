// The agent's own ManagementServer settings that live in the data model
// (stored by the device library, written by the ACS): read at each use, so a
// new value counts from the next decision and survives restarts with the
// device's state.
#pragma once

#include <cstdint>
#include <string>

// ManagementServer.<leaf> of the served model as a number; `fallback` when the
// model has no such parameter or the device cannot read it.
uint32_t mgmt_uint(const char *leaf, uint32_t fallback);

// The text parameter `relative` of the served model (after its root, as
// "DeviceInfo.SoftwareVersion") as the device reads it now; false when the
// model has no such text parameter or the device cannot read it.
bool served_text(const char *relative, std::string *out);

// Makes the retry back-off read CWMPRetryMinimumWaitInterval and
// CWMPRetryIntervalMultiplier from the model.
void init_mgmt_settings();

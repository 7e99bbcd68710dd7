// Device library of the tree RPC integration tests: linked against the
// simulated gateway, so the agent finds all of the gateway's functions through
// this library's handle, plus a few that give the answers the gateway never
// gives: an add that needs a reboot, a write that asks for a bootstrap and one
// that asks for a diagnostics run. Each does the gateway's real work first.
#include <cstdint>

extern "C" {
int add_wandevice(int mode, void *data, int *locate);
int igd_InternetGatewayDevice_DeviceInfo_Customerid(int mode, void *data, int *locate);
int igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode(int mode, void *data, int *locate);

__attribute__((visibility("default"))) int rpct_add_wandevice_reboot(int mode, void *data, int *locate) {
  const int rc = add_wandevice(mode, data, locate);
  return rc == 0 ? 1 : rc;
}

__attribute__((visibility("default"))) int rpct_customerid_bootstrap(int mode, void *data, int *locate) {
  const int rc = igd_InternetGatewayDevice_DeviceInfo_Customerid(mode, data, locate);
  return mode == 1 && rc == 0 ? 3 : rc;
}

__attribute__((visibility("default"))) int rpct_provcode_diagnostic(int mode, void *data, int *locate) {
  const int rc = igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode(mode, data, locate);
  return mode == 1 && rc == 0 ? 2 : rc;
}
}

// Simulated gateway (work in progress).
#define DEV_API extern "C" __attribute__((visibility("default")))

DEV_API int init_valmer(void) { return 0; }

#pragma once

// fr.conf: the factory-reset flag file (ASCII digit then three zero bytes),
// mirrored into store item 0x300002.
int write_fr_conf(const char *path, int flag);
// The flag, 0 for a missing file (then created empty), -2 for an empty file, -1 on failure.
int read_fr_conf(const char *path);

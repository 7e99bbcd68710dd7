// Configuration store of the gateway: items addressed by 32-bit identifiers,
// kept in one file (VALMER_STORE, default "/etc/Varkel/valmer.db").
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Option bit of write_valmer: a write of length 0 with this bit ends a chain of
// numbered pieces (item, item+1, ...): the item is stored present but empty, so
// a reader walking the chain stops there. Pieces beyond it are left alone.
#define VALMER_OPT_CHAIN_END 0x100
// Option bit of read_valmer: the item is text; the copy is always NUL-terminated
// within the buffer.
#define VALMER_OPT_TEXT 0x4
// Option bit of read_valmer: the store as the first read through this handle
// found it (with every write this process made since), so that a group of
// reads through one handle looks at the store file once. Without the bit
// every read looks.
#define VALMER_OPT_SNAPSHOT 0x10000

// Returns a handle (> 0), good until close_valmer. The arguments are reserved
// and ignored.
int open_valmer(int a, int b);
// Copies at most `len` bytes of the item into `buf`; an absent item leaves the
// buffer untouched. Returns the number of bytes copied (0 when absent), -1 on error.
int read_valmer(int h, unsigned int item, void *buf, int len, int option);
// Stores `len` bytes of `buf` as the item; durable when it returns 0. -1 on error.
int write_valmer(int h, unsigned int item, const void *buf, int len, int option);
int close_valmer(int h);

// Removes an item; 0 also when it was absent. -1 on error.
int delete_valmer(int h, unsigned int item);
// Calls `fn` for every stored item in identifier order. Returns the count, -1 on error.
int list_valmer(int h, void (*fn)(unsigned int item, const void *data, int len, void *ctx),
                void *ctx);

#ifdef __cplusplus
}
#endif

// Durable replacement of small state files: the new contents go to a temporary
// file in the same directory, are flushed to disk and renamed over the old file,
// so a crash or a signal never leaves a truncated or half-written file behind.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>

// Writes `len` bytes to `path` atomically. Returns false (errno set) on failure,
// in which case the old file is untouched.
bool write_file_atomic(const std::string &path, const void *data, size_t len);

// Held shared by every atomic write; the termination handler takes it exclusively
// so the process never ends in the middle of a write.
std::shared_mutex &persist_lock();

// Process-wide resources shared by every subsystem: directories and file paths,
// the session semaphores, the retry limit and the clock.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <mutex>

// Directories and paths: written by option parsing and init_conf_path before
// any thread starts, read-only afterwards (no lock).
struct AgentPaths {
  char conf_dir[100];
  char log_dir[100];
  // Names the store of the pending transfer (a Download waiting to run or a
  // TransferComplete waiting to be sent), not a configuration file.
  char dl_conf_path[100];
  char attri_conf_path[100];
  char param_conf_path[200];  // [0..99] param.xml, [100..199] param_tr181.xml
  char agent_conf_path[100];
  char fr_conf_path[100];
  char task_conf_path[100];
  char stun_conf_path[100];
};
extern AgentPaths agent_paths;

// The semaphores that order the sessions, one record; posted and waited
// without a lock.
// SEM_INFORM: a reason for a session was queued (the trigger waits on it).
// SEM_CONNECTED: the one ACS connection slot, held by a session (or a
// scheduled download) for its whole run.
struct SessionSemaphores {
  sem_t SEM_INFORM;
  sem_t SEM_CONNECTED;
};
extern SessionSemaphores session_semaphores;
inline sem_t &SEM_INFORM = session_semaphores.SEM_INFORM;
inline sem_t &SEM_CONNECTED = session_semaphores.SEM_CONNECTED;
// Posts SEM_INFORM and wakes the session trigger, which waits on the agent
// clock (its periodic schedule) as well: the one way to post it.
void post_inform();

// Longest directory or composed path, NUL excluded.
constexpr int kMaxPathLen = 99;

int init_conf_path();
// Longest file names appended to conf_dir and log_dir; option parsing refuses
// directories whose composed paths would not fit.
int longest_conf_file_name();
int longest_log_file_name();
int init_try_time();
// max_try_time: bounds the re-sends inside one session that an ACS asks for
// with fault 8005 (of the Inform and of a TransferComplete); the session
// retry itself never gives up (core/retry.h). Read by the session side,
// written by local commands, whole (atomic).
int get_max_try_time();
void set_max_try_time(int value);
int dev_get_cur_time();

// Bounded copy into a fixed NUL-terminated field: never writes past `size`
// bytes and always terminates. Returns false when `src` had to be cut.
bool copy_field(char *dst, size_t size, const char *src);
template <size_t N>
inline bool copy_field(char (&dst)[N], const char *src) {
  return copy_field(dst, N, src);
}

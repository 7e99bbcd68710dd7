// The time windows of a ScheduleDownload. The download itself is the pending
// Download of the transfer state (one at a time); its windows, as absolute
// times, sit beside it in store item 0x30010B until its TransferComplete is
// acknowledged, which also tells that event "M ScheduleDownload" goes with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr unsigned kScheduleItem = 0x30010B;
inline constexpr size_t kMaxTimeWindows = 2;

struct TimeWindow {
  int64_t start = 0;  // seconds since the epoch
  int64_t end = 0;
};

// A window as the request gives it, relative to its arrival.
struct RequestedWindow {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string mode;
  int max_retries = 0;
};

// Pure: 0 when the windows can be honoured, else the fault (9003): none or
// more than two, a reversed or empty one, one longer than `max_length`
// seconds, windows out of order or overlapping, a mode this device cannot
// honour ("4 Confirmation Needed": no user to confirm) or does not know.
int check_windows(const std::vector<RequestedWindow> &windows, uint32_t max_length);

// Pure: the saved text ("start end" pairs, blank-separated) and back.
std::string encode_windows(const std::vector<TimeWindow> &windows);
bool decode_windows(const std::string &text, std::vector<TimeWindow> *windows);

// The longest window accepted: CPE_MAX_TIME_WINDOW seconds, default 604800.
uint32_t max_time_window();

int save_schedule(const std::vector<TimeWindow> &windows);
// The saved windows. *scheduled tells whether the pending Download came from
// a ScheduleDownload at all (a damaged schedule is one without windows).
std::vector<TimeWindow> saved_schedule(bool *scheduled = nullptr);
void clear_schedule();

#include "tasks/scheduled_download.h"

#include <string_view>

#include "core/number.h"
#include "core/settings.h"
#include "valmer/valmer.h"

namespace {
constexpr int kMaxItemBytes = 128;

bool known_mode(const std::string &m, bool *honoured) {
  static constexpr const char *kModes[] = {"1 At Any Time", "2 Immediately", "3 When Idle"};
  for (const char *k : kModes)
    if (m == k) return *honoured = true;
  *honoured = false;
  return m == "4 Confirmation Needed";
}
}  // namespace

int check_windows(const std::vector<RequestedWindow> &windows, uint32_t max_length) {
  if (windows.empty() || windows.size() > kMaxTimeWindows) return 9003;
  for (size_t i = 0; i < windows.size(); ++i) {
    const RequestedWindow &w = windows[i];
    bool honoured = false;
    if (!known_mode(w.mode, &honoured) || !honoured) return 9003;
    if (w.end <= w.start || w.end - w.start > max_length || w.max_retries < -1) return 9003;
    if (i > 0 && w.start < windows[i - 1].end) return 9003;
  }
  return 0;
}

std::string encode_windows(const std::vector<TimeWindow> &windows) {
  std::string out;
  for (const TimeWindow &w : windows) {
    if (!out.empty()) out += ' ';
    out += std::to_string(w.start) + ' ' + std::to_string(w.end);
  }
  return out;
}

bool decode_windows(const std::string &text, std::vector<TimeWindow> *windows) {
  std::vector<int64_t> nums;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    int64_t v = 0;
    if (!number::parse_int(std::string_view(text).substr(at, end - at), 0, INT64_MAX, v)) return false;
    nums.push_back(v);
    at = end + 1;
  }
  if (nums.size() % 2 != 0 || nums.size() / 2 > kMaxTimeWindows) return false;
  std::vector<TimeWindow> out;
  for (size_t i = 0; i < nums.size(); i += 2) {
    if (nums[i + 1] <= nums[i] || (!out.empty() && nums[i] < out.back().end)) return false;
    out.push_back({nums[i], nums[i + 1]});
  }
  if (windows) *windows = std::move(out);
  return true;
}

uint32_t max_time_window() {
  const int v = settings::get_int("CPE_MAX_TIME_WINDOW", 604800);
  return v > 0 ? static_cast<uint32_t>(v) : 604800u;
}

int save_schedule(const std::vector<TimeWindow> &windows) {
  const std::string text = encode_windows(windows);
  const int h = open_valmer(0, 0);
  const int rc = write_valmer(h, kScheduleItem, text.data(), static_cast<int>(text.size()), 0);
  close_valmer(h);
  return rc == 0 ? 0 : -1;
}

std::vector<TimeWindow> saved_schedule(bool *scheduled) {
  std::string buf(kMaxItemBytes, '\0');
  const int h = open_valmer(0, 0);
  const int n = read_valmer(h, kScheduleItem, buf.data(), kMaxItemBytes, 0);
  close_valmer(h);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (scheduled) *scheduled = !buf.empty();
  std::vector<TimeWindow> out;
  // A damaged schedule has no window left: the download is reported as missed.
  if (!decode_windows(buf, &out)) out.clear();
  return out;
}

void clear_schedule() {
  const int h = open_valmer(0, 0);
  write_valmer(h, kScheduleItem, "", 0, 0);
  close_valmer(h);
}

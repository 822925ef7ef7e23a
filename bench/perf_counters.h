// Hardware and software event counts of a stretch of the program, for the
// per-operation figures of --counters: cycles, instructions, last-level cache
// misses and context switches, counted for the calling thread and every
// thread it starts meanwhile (a started thread's counts are added when it
// ends), user and kernel alike.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tarn_bench {

class PerfCounters {
 public:
  static constexpr int kEvents = 4;
  static constexpr std::array<const char*, kEvents> kNames = {"cycles/op", "instructions/op", "cache-misses/op",
                                                              "ctx-switches/op"};

  PerfCounters() {
    const std::array<std::pair<uint32_t, uint64_t>, kEvents> events = {{
        {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES},
        {PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS},
        {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES},
        {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES},
    }};
    for (int i = 0; i < kEvents; ++i) {
      perf_event_attr attr;
      std::memset(&attr, 0, sizeof attr);
      attr.size = sizeof attr;
      attr.type = events[i].first;
      attr.config = events[i].second;
      attr.disabled = 1;
      attr.inherit = 1;
      attr.exclude_hv = 1;
      fd_[i] = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
  }
  ~PerfCounters() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  PerfCounters(const PerfCounters&) = delete;
  PerfCounters& operator=(const PerfCounters&) = delete;

  bool ok() const {
    for (int fd : fd_)
      if (fd < 0) return false;
    return true;
  }
  void start() {
    for (int fd : fd_) {
      ioctl(fd, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  std::array<uint64_t, kEvents> stop() {
    std::array<uint64_t, kEvents> v{};
    for (int i = 0; i < kEvents; ++i) {
      ioctl(fd_[i], PERF_EVENT_IOC_DISABLE, 0);
      if (read(fd_[i], &v[i], sizeof v[i]) != sizeof v[i]) v[i] = 0;
    }
    return v;
  }

 private:
  std::array<int, kEvents> fd_{-1, -1, -1, -1};
};

}  // namespace tarn_bench

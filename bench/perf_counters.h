// Hardware and software event counts of a stretch of the program, for the
// per-operation figures of --counters: cycles, instructions, last-level cache
// misses, context switches and, where the kernel's tracing file system is
// mounted, futex system calls. Each counts the calling thread and every thread
// it starts meanwhile (a started thread's counts are added when it ends), user
// and kernel alike.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarn_bench {

class PerfCounters {
  public:
    PerfCounters() {
        ok_ = open_event("cycles/op", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES) &&
              open_event("instructions/op", PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS) &&
              open_event("cache-misses/op", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES) &&
              open_event("ctx-switches/op", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
        if (uint64_t id = futex_tracepoint()) open_event("futex-calls/op", PERF_TYPE_TRACEPOINT, id);
    }
    ~PerfCounters() {
        for (const Event &e : events_) close(e.fd);
    }
    PerfCounters(const PerfCounters &) = delete;
    PerfCounters &operator=(const PerfCounters &) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const Event &e : events_) n.push_back(e.name);
        return n;
    }
    // A reset clears only the calling thread's part of a count, not what ended
    // threads have added to it, so a stretch is the difference of two reads.
    void start() {
        for (Event &e : events_) {
            e.at_start = value(e);
            ioctl(e.fd, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    std::vector<uint64_t> stop() {
        std::vector<uint64_t> v;
        for (Event &e : events_) {
            ioctl(e.fd, PERF_EVENT_IOC_DISABLE, 0);
            v.push_back(value(e) - e.at_start);
        }
        return v;
    }

  private:
    struct Event {
        std::string name;
        int fd;
        uint64_t at_start = 0;
    };

    static uint64_t value(const Event &e) {
        uint64_t x = 0;
        return read(e.fd, &x, sizeof x) == sizeof x ? x : 0;
    }

    bool open_event(const char *name, uint32_t type, uint64_t config) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = type;
        attr.config = config;
        attr.disabled = 1;
        attr.inherit = 1;
        attr.exclude_hv = 1;
        int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
        if (fd < 0) return false;
        events_.push_back({name, fd, 0});
        return true;
    }

    // The tracepoint number of the futex system call's entry, or 0.
    static uint64_t futex_tracepoint() {
        for (const char *path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                                 "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
            if (FILE *f = std::fopen(path, "r")) {
                unsigned long long id = 0;
                int got = std::fscanf(f, "%llu", &id);
                std::fclose(f);
                if (got == 1) return id;
            }
        }
        return 0;
    }

    std::vector<Event> events_;
    bool ok_ = false;
};

} // namespace tarn_bench

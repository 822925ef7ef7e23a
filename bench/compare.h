// The harness of the comparison programs: run-time options, a watchdog, and
// paired rounds.
//
// A case measures every implementation once per round, in an order that turns
// by one place each round, so that a burst of other work on a shared machine
// falls on all of them alike. For every round it divides our figure by each
// peer's figure from the same round; the report gives the median of those
// paired ratios (and their range), beside the median figure of each
// implementation. Ratios are always ours / peer: above 1 means ours is ahead
// where more is better (operations per second), behind where less is better
// (latency, bytes).
//
// The report prints one readable table per section and writes a CSV with a
// line per implementation figure and a line per ratio.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "perf_counters.h"

namespace tarn_bench {

// The number of operations (or elements) of the measurement that is running,
// set by the measurement itself for the per-operation event counts.
inline std::atomic<uint64_t> g_operations{0};
inline void count_operations(uint64_t n) {
    g_operations.store(n, std::memory_order_relaxed); // read by the same thread after the measurement
}

// ---------------------------------------------------------------- options

struct Options {
    int rounds = 3;
    double seconds = 0.2;           // length of one timed measurement
    std::vector<int> threads;       // thread counts of the multi-threaded cases
    std::vector<std::string> only;  // sections to run; empty: all
    std::string csv;                // CSV path; empty: none
    std::vector<std::string> impls; // implementations to measure; empty: all
    bool counters = false;          // add per-operation event counts
    bool full = false;

    bool wants(const std::string &section) const {
        return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
    }
    bool wants_impl(const std::string &name) const {
        return impls.empty() || std::find(impls.begin(), impls.end(), name) != impls.end();
    }
};

inline int core_count() { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

inline std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        if (end > pos) out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// "1,2,4,8,N" where N (or "cores") is the number of online CPUs.
inline std::vector<int> parse_threads(const std::string &s) {
    std::vector<int> out;
    for (const std::string &t : split_list(s)) {
        int n = (t == "N" || t == "cores") ? core_count() : std::atoi(t.c_str());
        if (n > 0 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

inline void print_usage(const char *prog, const char *sections) {
    std::fprintf(stderr,
                 "usage: %s [--quick|--full] [--rounds=N] [--seconds=S] [--threads=LIST] [--only=SECTIONS]\n"
                 "          [--csv=PATH] [--impls=NAMES] [--counters=1]\n"
                 "  sections: %s\n"
                 "  LIST: thread counts (producer/consumer pairs for queues), N = the number of CPUs\n"
                 "  --quick (default): 3 rounds of 0.2 s; --full: 7 rounds of 1 s\n"
                 "  --impls: measure only these implementations; --counters=1: add cycles, instructions,\n"
                 "  cache misses, context switches and futex calls per operation (perf events)\n"
                 "  environment: TARN_BENCH_ROUNDS, _SECONDS, _THREADS, _ONLY, _CSV, _IMPLS, _COUNTERS (flags win);\n"
                 "  TARN_BENCH_CPUS, TARN_BENCH_PIN as in bench/README.md\n",
                 prog, sections);
}

// Flags win over the environment, which wins over the presets.
inline Options parse_options(int argc, char **argv, const char *sections, const char *default_threads) {
    Options o;
    o.threads = parse_threads(default_threads);
    auto apply = [&](const std::string &key, const std::string &val) {
        if (key == "rounds") o.rounds = std::max(1, std::atoi(val.c_str()));
        else if (key == "seconds") o.seconds = std::max(0.01, std::atof(val.c_str()));
        else if (key == "threads") o.threads = parse_threads(val);
        else if (key == "only") o.only = split_list(val);
        else if (key == "csv") o.csv = val;
        else if (key == "impls") o.impls = split_list(val);
        else if (key == "counters") o.counters = val != "0";
        else return false;
        return true;
    };
    std::vector<std::pair<std::string, std::string>> flags;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--full") {
            o.full = true;
        } else if (a == "--quick") {
            o.full = false;
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            flags.emplace_back(a.substr(2, a.find('=') - 2), a.substr(a.find('=') + 1));
        } else {
            print_usage(argv[0], sections);
            std::exit(a == "--help" || a == "-h" ? 0 : 2);
        }
    }
    if (o.full) o.rounds = 7, o.seconds = 1.0;
    for (const char *key : {"rounds", "seconds", "threads", "only", "csv", "impls", "counters"}) {
        std::string env = std::string("TARN_BENCH_") + key;
        for (char &c : env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const char *v = std::getenv(env.c_str())) apply(key, v);
    }
    for (auto &[key, val] : flags) {
        if (!apply(key, val)) {
            print_usage(argv[0], sections);
            std::exit(2);
        }
    }
    if (o.threads.empty()) o.threads = parse_threads(default_threads);
    return o;
}

// ---------------------------------------------------------------- watchdog

// Ends the program when one measurement runs far past its time, so that a
// queue or table that stops making progress fails the run instead of
// holding it forever.
class Watchdog {
  public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void arm(const std::string &what, double seconds) {
        std::lock_guard<std::mutex> lk(m_);
        what_ = what;
        deadline_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
        armed_ = true;
        cv_.notify_one();
    }
    void disarm() {
        std::lock_guard<std::mutex> lk(m_);
        armed_ = false;
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> lk(m_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(lk);
                continue;
            }
            if (cv_.wait_until(lk, deadline_) == std::cv_status::timeout && armed_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "watchdog: %s made no end in time; giving up\n", what_.c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false, quit_ = false;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// ---------------------------------------------------------------- statistics

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------- report

// One measured quantity of a case: a line of a table.
struct Metric {
    std::string label; // what the line shows, e.g. "4 threads" or "p99 add"
    std::string unit;  // e.g. "Mops/s"
    bool higher_is_better;
};

// One implementation of a case: a name, whether it is ours, and a function
// that measures it once and returns one figure per metric of the case.
struct Impl {
    std::string name;
    bool ours;
    std::function<std::vector<double>()> measure;
};

class Report {
  public:
    explicit Report(const Options &o) : opt_(o) {
        if (o.counters) {
            counters_ = std::make_unique<PerfCounters>();
            if (!counters_->ok()) {
                std::fprintf(stderr, "--counters: perf events are not available here (perf_event_open failed)\n");
                std::exit(1);
            }
        }
    }

    // Measures every implementation once per round (after one unrecorded
    // warm-up pass when asked), rotating the order each round, and adds the
    // case's metrics as lines of the table titled `table`. Every case of one
    // table must name the same implementations in the same order.
    void run_case(const std::string &section, const std::string &table, const std::string &case_name,
                  std::vector<Metric> metrics, std::vector<Impl> impls, int rounds, bool warm_up,
                  double watchdog_seconds) {
        if (!opt_.impls.empty()) {
            std::erase_if(impls, [&](const Impl &i) { return !opt_.wants_impl(i.name); });
            if (impls.empty()) return;
        }
        const size_t measured = metrics.size();
        if (counters_)
            for (const std::string &name : counters_->names()) metrics.push_back({name, "", false});
        Table &t = table_named(section, table, impls);
        const auto started = std::chrono::steady_clock::now();
        const size_t n = impls.size();
        std::vector<std::vector<std::vector<double>>> v(metrics.size(),
                                                        std::vector<std::vector<double>>(n)); // [metric][impl][round]
        auto measure = [&](size_t i, int round) {
            watchdog_.arm(table + " / " + case_name + " / " + impls[i].name, watchdog_seconds);
            count_operations(0);
            if (counters_) counters_->start();
            std::vector<double> r = impls[i].measure();
            if (r.size() != measured) {
                std::fprintf(stderr, "%s: %s returned %zu figures for %zu metrics\n", case_name.c_str(),
                             impls[i].name.c_str(), r.size(), measured);
                std::exit(1);
            }
            if (counters_) {
                auto c = counters_->stop();
                double ops = static_cast<double>(g_operations.load(std::memory_order_relaxed));
                for (uint64_t x : c) r.push_back(ops > 0 ? static_cast<double>(x) / ops : 0);
            }
            watchdog_.disarm();
            if (round < 0) return;
            for (size_t m = 0; m < metrics.size(); ++m) v[m][i].push_back(r[m]);
        };
        if (warm_up)
            for (size_t i = 0; i < n; ++i) measure(i, -1);
        for (int r = 0; r < rounds; ++r)
            for (size_t k = 0; k < n; ++k) measure((k + static_cast<size_t>(r)) % n, r);
        for (size_t m = 0; m < metrics.size(); ++m) {
            Line line{case_name, metrics[m], v[m]};
            progress(t, line);
            t.lines.push_back(std::move(line));
        }
        std::fprintf(stderr, "  (%.1f s)\n", seconds_since(started));
        // Rewritten after every case, so that a run cut short keeps what it measured.
        if (!opt_.csv.empty()) write_csv(opt_.csv, false);
    }

    // Prints every table and writes the CSV when one was asked for.
    void finish() const {
        for (const Table &t : tables_) print_table(t);
        if (!opt_.csv.empty()) write_csv(opt_.csv, true);
    }

  private:
    struct Line {
        std::string case_name;
        Metric metric;
        std::vector<std::vector<double>> v; // [impl][round]
    };
    struct Table {
        std::string section, title;
        std::vector<std::string> impls;
        std::vector<bool> ours;
        std::vector<Line> lines;
    };

    Table &table_named(const std::string &section, const std::string &title, const std::vector<Impl> &impls) {
        for (Table &t : tables_) {
            if (t.section != section || t.title != title) continue;
            bool same = t.impls.size() == impls.size();
            for (size_t i = 0; same && i < impls.size(); ++i) same = t.impls[i] == impls[i].name;
            if (!same) {
                std::fprintf(stderr, "table \"%s\": a case names other implementations than the first\n",
                             title.c_str());
                std::exit(1);
            }
            return t;
        }
        Table t{section, title, {}, {}, {}};
        for (const Impl &i : impls) t.impls.push_back(i.name), t.ours.push_back(i.ours);
        tables_.push_back(std::move(t));
        return tables_.back();
    }

    // Median over rounds of ours / peer, with the smallest and largest ratio.
    static void paired_ratio(const Line &l, size_t o, size_t p, double &med, double &lo, double &hi) {
        std::vector<double> r;
        for (size_t k = 0; k < l.v[o].size() && k < l.v[p].size(); ++k)
            if (l.v[p][k] > 0) r.push_back(l.v[o][k] / l.v[p][k]);
        med = median(r);
        lo = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
        hi = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
    }

    static std::string fmt(double x) {
        char b[32];
        std::snprintf(b, sizeof b, x >= 1000 ? "%.0f" : "%.3g", x);
        return b;
    }

    void progress(const Table &t, const Line &l) const {
        std::fprintf(stderr, "  %s | %s | %s (%s):", t.title.c_str(), l.case_name.c_str(), l.metric.label.c_str(),
                     l.metric.unit.c_str());
        for (size_t i = 0; i < t.impls.size(); ++i)
            std::fprintf(stderr, " %s %s", t.impls[i].c_str(), fmt(median(l.v[i])).c_str());
        std::fprintf(stderr, "\n");
    }

    // Two blocks: the median figure of every implementation, then for each of
    // ours the median paired ratio against every peer, with the range of the
    // rounds' ratios in brackets.
    void print_table(const Table &t) const {
        std::vector<size_t> ours, peers;
        for (size_t i = 0; i < t.impls.size(); ++i) (t.ours[i] ? ours : peers).push_back(i);
        auto width = [&](size_t i, size_t least) { return static_cast<int>(std::max(least, t.impls[i].size())); };
        std::printf("\n== %s\n", t.title.c_str());
        std::printf("%-16s %-18s %-8s", "case", "metric", "unit");
        for (size_t i = 0; i < t.impls.size(); ++i) std::printf(" %*s", width(i, 8), t.impls[i].c_str());
        std::printf("\n");
        for (const Line &l : t.lines) {
            std::printf("%-16s %-18s %-8s", l.case_name.c_str(), l.metric.label.c_str(), l.metric.unit.c_str());
            for (size_t i = 0; i < t.impls.size(); ++i) std::printf(" %*s", width(i, 8), fmt(median(l.v[i])).c_str());
            std::printf("\n");
        }
        std::printf("-- ours / peer, median of %zu paired rounds [lowest-highest]\n",
                    t.lines.empty() || t.lines[0].v.empty() ? size_t{0} : t.lines[0].v[0].size());
        std::printf("%-16s %-18s %-20s", "case", "metric", "ours");
        for (size_t p : peers) std::printf(" %*s", width(p, 17), t.impls[p].c_str());
        std::printf("\n");
        for (const Line &l : t.lines)
            for (size_t o : ours) {
                std::printf("%-16s %-18s %-20s", l.case_name.c_str(),
                            (l.metric.label + (l.metric.higher_is_better ? "" : " *")).c_str(), t.impls[o].c_str());
                for (size_t p : peers) {
                    double med, lo, hi;
                    paired_ratio(l, o, p, med, lo, hi);
                    char cell[48];
                    std::snprintf(cell, sizeof cell, "%.2f [%.2f-%.2f]", med, lo, hi);
                    std::printf(" %*s", width(p, 17), cell);
                }
                std::printf("\n");
            }
        bool lower =
            std::any_of(t.lines.begin(), t.lines.end(), [](const Line &l) { return !l.metric.higher_is_better; });
        if (lower) std::printf("(* less is better: a ratio below 1 means ours is ahead)\n");
    }

    // Fields hold no commas or quotes, so that any CSV reader (awk -F, too) splits them alike.
    static std::string csv_field(std::string s) {
        for (char &c : s)
            if (c == ',') c = ';';
            else if (c == '"') c = '\'';
        return s;
    }

    void write_csv(const std::string &path, bool tell) const {
        FILE *f = std::fopen(path.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return;
        }
        std::fprintf(f, "section,table,case,metric,unit,better,kind,impl,peer,median,min,max,rounds\n");
        for (const Table &t : tables_) {
            for (const Line &l : t.lines) {
                const char *better = l.metric.higher_is_better ? "higher" : "lower";
                auto head = [&] {
                    std::fprintf(f, "%s,%s,%s,%s,%s,%s", t.section.c_str(), csv_field(t.title).c_str(),
                                 l.case_name.c_str(), l.metric.label.c_str(), l.metric.unit.c_str(), better);
                };
                for (size_t i = 0; i < t.impls.size(); ++i) {
                    const auto &r = l.v[i];
                    head();
                    std::fprintf(f, ",value,%s,,%.6g,%.6g,%.6g,%zu\n", t.impls[i].c_str(), median(r),
                                 r.empty() ? 0 : *std::min_element(r.begin(), r.end()),
                                 r.empty() ? 0 : *std::max_element(r.begin(), r.end()), r.size());
                }
                for (size_t o = 0; o < t.impls.size(); ++o)
                    for (size_t p = 0; p < t.impls.size(); ++p) {
                        if (!t.ours[o] || t.ours[p]) continue;
                        double med, lo, hi;
                        paired_ratio(l, o, p, med, lo, hi);
                        head();
                        std::fprintf(f, ",ratio,%s,%s,%.6g,%.6g,%.6g,%zu\n", t.impls[o].c_str(), t.impls[p].c_str(),
                                     med, lo, hi, std::min(l.v[o].size(), l.v[p].size()));
                    }
            }
        }
        std::fclose(f);
        if (tell) std::fprintf(stderr, "wrote %s\n", path.c_str());
    }

    const Options &opt_;
    std::unique_ptr<PerfCounters> counters_;
    std::vector<Table> tables_;
    Watchdog watchdog_;
};

// Starts `threads` workers, each pinned to cpus[i], that run body(i, stop)
// once all of them are ready, and returns the wall-clock seconds from the
// start signal until the last one returned. With seconds > 0 the stop flag is
// raised that long after the start; bodies that do a fixed amount of work
// may ignore it.
template <class Body>
double run_threads(int threads, const std::vector<int> &cpus, double seconds, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            pin_this_thread(cpus, i);
            ready.fetch_add(1, std::memory_order_release);           // pairs with the starter's acquire load
            while (!go.load(std::memory_order_acquire)) cpu_relax(); // pairs with the release store below
            body(i, stop);
        });
    while (ready.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release); // publishes everything the caller set up before the call
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop.store(true, std::memory_order_relaxed); // a flag only: the workers read no data through it
    }
    for (auto &t : pool) t.join();
    return seconds_since(t0);
}

} // namespace tarn_bench

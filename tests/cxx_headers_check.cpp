// Built as C++17 and as C++20 with -Wall -Wextra -Wpedantic -Werror and further strict
// warnings (shadowing, conversions, casts; see tests/CMakeLists.txt): every operation of
// the C++ interface is instantiated here once, so that the headers' templates compile
// cleanly under both standards. Run, it checks a few results and exits 0 when they hold.
#include <tarn/tarn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Drives a hash table, a locked queue and a ring queue through their C++ owners, one function per
// container. Each function builds its container, moves it out of the result, then makes a chain of
// calls in which later expectations depend on the elements earlier calls left behind, so the calls
// cannot be reordered freely. Outcomes go through check into one shared counter, which main turns
// into the exit code. A container that cannot be built counts as a failure and ends only its own
// function, so the others still run.
int failures = 0;

// Counts instead of aborting, so one run reports each failed expectation. Unlike assert, it
// evaluates its condition under NDEBUG too, which matters because the conditions contain the calls
// being exercised.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "cxx_headers_check: %s failed\n", what);
        ++failures;
    }
}

void use_htable() {
    // Captured by reference in data_free, so it is declared before the table and outlives it.
    int released = 0;
    tarn::result<tarn::htable> built = tarn::htable::options()
                                           .thread_safe()
                                           .locks(4)
                                           .slots(1 << 10)
                                           .limit(100)
                                           .expire_after(std::chrono::minutes(5))
                                           .lru()
                                           .fifo()
                                           .clock_thread(false)
                                           .screen_print(false)
                                           .collide_threshold(50)
                                           .auto_expand(2)
                                           .runtime_log("/dev/null")
                                           .hash(tarn::hash::murmur3)
                                           .data_free([&released](void *) { ++released; })
                                           .expire_notify([](void *, tarn::eviction_reason) { return true; })
                                           .build();
    check(built.has_value(), "htable build");
    if (!built) return;
    tarn::htable t = std::move(*built);
    int a = 1, b = 2;
    check(t.add("a", &a).has_value(), "htable add");
    check(t.add(tarn::bytes_view("b", 1), &b).has_value(), "htable add bytes");
    check(t.search("a") == &a, "htable search");
    // An optional comes back, empty when the callable was not run; value_or turns that into null,
    // so the comparison needs both a call and the right datum.
    check(t.with("a", [](void *d) { return d; }).value_or(nullptr) == &a, "htable with");
    check(t.with("a", [](void *) {}), "htable with void");
    check(t.iterate([](std::string_view, void *) {}) == tarn::status::ok, "htable iterate");
    check(t.iterate_bytime(tarn::time_order::newest_first,
                           [](std::string_view, void *) { return tarn::iter_action::keep; }) == tarn::status::ok,
          "htable iterate_bytime");
    // No release is passed, so this datum goes to data_free and raises released to 1. The next
    // delete brings its own release and leaves the count alone.
    check(t.del("a") == tarn::status::ok, "htable del");
    check(t.del("b", [](void *) {}) == tarn::status::ok, "htable del with release");
    // Both keys are gone, so the count removed is 0. The fallback of -1 keeps an error from
    // looking like that 0.
    check(t.del_oldest(1).value_or(-1) == 0, "htable del_oldest");
    check(t.del_oldest(1, [](void *) {}).value_or(-1) == 0, "htable del_oldest with release");
    check(t.size() == 0, "htable size");
    check(t.max_search_times().has_value() && t.avg_search_times().has_value(), "htable statistics");
    check(t.auto_expand_factor().value_or(0) == 2, "htable auto_expand");
    t.screen_print(false);
    check(t.native_handle() != nullptr, "htable handle");
    t.reset();
    // Still 1 after the reset: "a" went through data_free, "b" through its per-call release, and
    // nothing was left to free.
    check(released == 1 && !t, "htable release");
#ifdef TARN_CXX_HAS_SPAN
    const std::byte key[2] = {std::byte{1}, std::byte{2}};
    check(t.add(std::span<const std::byte>(key), nullptr).status() == tarn::status::invalid_argument,
          "htable span key on an empty owner");
#endif
}

void use_lqueue() {
    tarn::result<tarn::lqueue> made = tarn::lqueue::create(true, 8, [](std::string_view) {});
    check(made.has_value(), "lqueue create");
    if (!made) return;
    tarn::lqueue q = std::move(*made);
    char buf[16];
    // Builds "cd", "ab"; the try forms on the next line make it "gh", "cd", "ab", "ef", four
    // elements under the bound of 8.
    check(q.join_tail("ab") == tarn::status::ok && q.join_head("cd") == tarn::status::ok, "lqueue join");
    check(q.try_join_tail("ef") == tarn::status::ok && q.try_join_head("gh") == tarn::status::ok, "lqueue try_join");
    check(q.read_head(buf).value_or(0) == 2 && q.try_read_head(4).has_value(), "lqueue read");
    // Takes "gh" from the head and "ef" from the tail. That leaves "cd", "ab" for the try forms
    // below, which empty the queue.
    check(q.get_head(buf).value_or(0) == 2 && q.get_tail(8).has_value(), "lqueue get");
    check(q.try_get_head(buf).value_or(0) == 2 && q.try_get_tail(8).value_or("") == "ab", "lqueue try_get");
    check(q.try_get_tail(8).status() == tarn::status::empty, "lqueue empty");
    check(q.join_tail("x") == tarn::status::ok, "lqueue join again");
    // The result wraps an optional length: nullopt would mean the test declined the element, and 1
    // means "x" was taken and copied.
    check(q.detect_get_head([](std::string_view e) { return e == "x"; }, buf).value_or(std::nullopt) == 1u,
          "lqueue detect");
    check(q.size() == 0 && q.mem_used() == 0, "lqueue counts");
    check(q.size_exactly().value_or(1) == 0 && q.mem_used_exactly().value_or(1) == 0, "lqueue exact counts");
    check(q.timed_join_head("t", std::chrono::milliseconds(1)) == tarn::status::ok &&
              q.timed_join_tail("u", tarn::no_time_limit) == tarn::status::ok,
          "lqueue timed_join");
    // Reads leave the element in place, so "t" is seen twice here and is still there for
    // timed_get_head.
    check(q.timed_read_head(buf, std::chrono::microseconds(1)).value_or(0) == 1 &&
              q.timed_read_head(4, std::chrono::seconds(0)).value_or("") == "t",
          "lqueue timed_read");
    check(q.timed_get_head(buf, std::chrono::duration<double>(0.001)).value_or(0) == 1 &&
              q.timed_get_tail(4, std::chrono::nanoseconds(1)).value_or("") == "u",
          "lqueue timed_get");
    // The queue is empty and no other thread joins anything, so both waits run out.
    check(q.timed_get_tail(buf, std::chrono::microseconds(1)).status() == tarn::status::timeout &&
              q.timed_get_head(4, std::chrono::microseconds(1)).status() == tarn::status::timeout,
          "lqueue timeout");
    q.close();
    check(q.is_closed() && q.join_tail("v") == tarn::status::closed, "lqueue close");
    tarn::lqueue unlocked(false);
    // On this queue made with false, a plain get on an empty queue returns at once with a status.
    check(unlocked.get_head(4).status() == tarn::status::empty && unlocked.get_tail(buf).has_value() == false,
          "lqueue unlocked");
}

void use_ring_queue() {
    tarn::result<tarn::ring_queue> built = tarn::ring_queue::options()
                                               .capacity(4)
                                               .fixed_element_size(16)
                                               .unsynchronised()
                                               .lock_free()
                                               .thread_safe()
                                               .on_destroy([](std::string_view) {})
                                               .build();
    check(built.has_value(), "ring build");
    if (!built) return;
    tarn::ring_queue rq = std::move(*built);
    char buf[16];
    // At most two short elements are queued at a time, so no join meets a full ring of 4 or the
    // element size of 16.
    check(rq.join("ab") == tarn::status::ok && rq.try_join("cd") == tarn::status::ok, "ring join");
    check(rq.read(buf).value_or(0) == 2 && rq.try_read(8).has_value(), "ring read");
    check(rq.get(buf).value_or(0) == 2 && rq.try_get(8).value_or("") == "cd", "ring get");
    check(rq.try_get(buf).status() == tarn::status::empty, "ring empty");
    check(rq.size() == 0 && rq.native_handle() != nullptr, "ring size");
    check(rq.timed_join("t", std::chrono::milliseconds(1)) == tarn::status::ok, "ring timed_join");
    check(rq.timed_read(buf, std::chrono::microseconds(1)).value_or(0) == 1 &&
              rq.timed_read(4, tarn::no_time_limit).value_or("") == "t",
          "ring timed_read");
    // The first get removes the "t" that the reads left, so the second finds nothing and times
    // out.
    check(rq.timed_get(4, std::chrono::seconds(1)).value_or("") == "t" &&
              rq.timed_get(buf, std::chrono::microseconds(1)).status() == tarn::status::timeout,
          "ring timed_get");
    rq.close();
    check(rq.is_closed() && rq.join("v") == tarn::status::closed, "ring close");
    tarn::ring_queue other(tarn::ring_queue::options().capacity(2));
    other = std::move(rq);
    // Both owners held a ring before the assignment, so testing that rq is empty also rules out a
    // plain swap. The ring moved was already closed, which does not make its owner test false.
    check(!rq && other, "ring move");
}

} // namespace

int main() {
    use_htable();
    use_lqueue();
    use_ring_queue();
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

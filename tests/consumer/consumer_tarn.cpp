// A C++17 program that uses the C++ interface (tarn/tarn.hpp) of an installed copy
// of the library: a hash table from the options builder with a capturing release,
// a list queue and a lock-free ring with their timed forms and close, each destroyed
// by its owner.
#include <tarn/tarn.hpp>

#include <chrono>
#include <cstdio>
#include <string>

int main() {
    int released = 0;
    bool ok = true;
    {
        tarn::result<tarn::htable> t = tarn::htable::options()
                                           .slots(1024)
                                           .locks(4)
                                           .lru()
                                           .limit(100)
                                           .screen_print(false)
                                           .data_free([&released](void *) { ++released; })
                                           .build();
        ok = ok && t && t->add("a", nullptr) && t->add("b", nullptr);
        ok = ok && t->with("a", [](void *data) { return data == nullptr; }).value_or(false);
        ok = ok && t->del("b") == tarn::status::ok && released == 1;
    } // the owner destroys the table: "a" is released too
    ok = ok && released == 2;

    tarn::lqueue q(true, 8);
    ok = ok && q.join_tail("job") == tarn::status::ok && q.try_get_head(16).value_or("") == "job";
    ok = ok && q.timed_get_head(16, std::chrono::milliseconds(1)).status() == tarn::status::timeout;
    q.close();
    ok = ok && q.is_closed() && q.timed_join_tail("late", std::chrono::seconds(1)) == tarn::status::closed;

    tarn::result<tarn::ring_queue> rq = tarn::ring_queue::options().capacity(16).lock_free().build();
    char buf[8];
    ok = ok && rq && rq->join("x") == tarn::status::ok && rq->timed_get(buf, tarn::no_time_limit).value_or(0) == 1;
    if (rq) rq->close();
    ok = ok && rq && rq->get(buf).status() == tarn::status::closed;
    ok = ok && std::string(tarn::to_string(tarn::status::key_exists)) == "key already present";

    std::printf("consumer_tarn %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

// A C++17 program that includes every public C header, built against an
// installed copy of the library. Checks that the headers agree with each other
// and with C++ (linkage, constants usable in constant expressions).
#include <TARN_htable.h>
#include <TARN_list.h>
#include <TARN_lqueue.h>
#include <TARN_ring_queue.h>
#include <TARN_version.h>

#include <cstdio>
#include <cstring>

static_assert(TARN_VERSION_CHECK(1, 0, 0), "the headers are of release 1.0.0 or later");
static_assert(TARN_HTABLE_ERR_EXISTS == -5 && TARN_LQUEUE_ERR_LOCK == -7 && TARN_RING_QUEUE_ERR_NUM_FULL == -3,
              "status codes keep their values");
static_assert(sizeof(TARN_htable_create_args) == 72, "the creation record keeps its size");

namespace {
int notified = 0;
int consent(void *, int) {
    ++notified;
    return 1;
}
} // namespace

int main() {
    TARN_htable_handle *t = TARN_htable_born();
    if (t == nullptr) return 1;
    int slots = 1024, limit = 1;
    TARN_htable_print_crtl(t, 0);
    bool ok = TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, sizeof slots) == 0 &&
              TARN_htable_set_opt(t, THO_MAX_ELE_NUM, &limit, sizeof limit) == 0 &&
              TARN_htable_set_opt_expire_notify(t, consent) == 0 && TARN_htable_mature(t) == 0;
    if (!ok) return 1;
    ok = TARN_htable_add(t, "a", 1, nullptr) >= 1 && TARN_htable_add(t, "b", 1, nullptr) >= 1 && notified == 1 &&
         TARN_htable_get_elem_num(t) == 1;
    TARN_htable_destroy(t, nullptr);
    ok = ok && std::strcmp(TARN_ring_queue_strerror(TARN_RING_QUEUE_ERR_ARGS), "arguments error") == 0;
    std::printf("consumer_cpp %s: library %s\n", ok ? "ok" : "FAILED", TARN_VERSION_STRING);
    return ok ? 0 : 1;
}

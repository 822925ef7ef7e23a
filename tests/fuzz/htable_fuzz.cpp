// Hash-table fuzz target. The input chooses how a table is made (one call with
// a record of some size, or born, options and mature) and its options (locks,
// buckets, limit, FIFO/LRU, lifetime, hash, expire callback, data release, key
// duplication, growth factor), then a sequence of operations: add, del,
// search, search_cb, del_oldest_manual, both iterations with their actions,
// moves of a fake clock and count queries. A model (keys, per-stripe age lists,
// the clock, the bucket count) predicts every result, every release of data
// and the order of every walk; any difference aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "TARN_htable.h"
#include "fuzz_check.h"
#include "htable_test_hooks.h"

namespace {

// Marks a datum released by the per-call release function of del rather than the table's.
constexpr uintptr_t kPerCallTag = uintptr_t{1} << 62;

// ---- the fake clock and what the table hands back ---------------------------

uint32_t g_now = 1000;
// The table reads its time here and the model reads g_now directly, so both see the same clock,
// which moves only in operation 5 of run_ops.
uint32_t fake_now() { return g_now; }

std::vector<uintptr_t> g_released; // data ids, in the order the table released them
// A datum is an id cast to a pointer and is never dereferenced, so releasing it means no more than
// noting the id.
void record_release(void *data) { g_released.push_back(reinterpret_cast<uintptr_t>(data)); }
void record_release_per_call(void *data) { g_released.push_back(reinterpret_cast<uintptr_t>(data) | kPerCallTag); }

uint32_t g_consent_salt = 0;
// The answer depends on nothing but id, salt and reason, so the model can call the same function
// and predict what notify told the table. With salt 0, id 3 is kept (3 % 3 is 0) and id 4 may go;
// reason 3 is always granted.
bool consents(uintptr_t id, int reason) { return reason == 3 || ((id ^ g_consent_salt) % 3) != 0; }
int notify(void *data, int reason) { return consents(reinterpret_cast<uintptr_t>(data), reason); }

// Crowds the keys into the hashes 1 to 6. The 36 two-letter keys starting with a, f or k and the
// single letters b, g and l all give 4, so one chain can reach 39 items and pass the growth
// threshold of 30. It reads key[0], so a key must not be empty.
uint32_t coarse_hash(TARN_htable_handle *, const void *key, uint32_t len) {
    return static_cast<const unsigned char *>(key)[0] % 5 + len;
}
void *key_dup(const void *key, uint32_t len) {
    void *copy = std::malloc(len);
    if (copy != nullptr) std::memcpy(copy, key, len);
    return copy;
}
void key_free(void *key, uint32_t) { std::free(key); }
// Lengths are compared first, because memcmp over la bytes could run past the end of a shorter b.
// Zero means equal.
int key_comp(const void *a, uint32_t la, const void *b, uint32_t lb) { return la == lb ? std::memcmp(a, b, la) : 1; }

// ---- the model -----------------------------------------------------------------

struct Item {
    uintptr_t data;
    // The full hash, not the bucket, so that the bucket can be worked out again after slots
    // doubles.
    uint32_t hash;
    // Clock value at the add or, in an LRU table, at the last hit; it stays 0 when items have no
    // lifetime.
    uint32_t time;
};

// Predicts the table's behaviour. Each key in items stands exactly once in the age list that
// list_of names for its hash; remove takes it out of both, and code that adds or moves a key must
// keep them in step.
struct Model {
    bool thread_safe = true;
    uint32_t locks = 1; // time lists: one per lock when thread-safe, else one
    // Current bucket count: run_ops doubles it when a chain grows too long, up to max_slots.
    uint32_t slots = 0;
    uint32_t max_slots = 0;
    uint32_t limit = 0;
    bool lru = false;
    uint32_t expire = 0;
    bool has_notify = false;
    bool has_free = false;
    TARN_htable_key2index_fn hash = nullptr;
    // The map's key order also serves operation 7, which compares it with the sorted keys of a
    // walk.
    std::map<std::string, Item> items;
    std::vector<std::list<std::string>> ages; // per time list, oldest first

    // Hash 13 with 8 slots and 4 locks is bucket 5, list 1. The lock counts used divide the
    // smallest slot count, 8, so doubling the slots leaves an item in its list: 13 in 16 slots is
    // bucket 13, again list 1. A lock count that did not divide the slots would break this.
    uint32_t list_of(uint32_t hash) const { return thread_safe ? (hash % slots) % locks : 0; }
    uint32_t chain_len(uint32_t bucket) const {
        uint32_t n = 0;
        for (auto &[k, it] : items) n += it.hash % slots == bucket;
        // next_key can form 156 different keys, so these inputs stay below the cap of 255.
        return std::min<uint32_t>(n, 255);
    }
    void remove(std::string key, bool release, bool per_call = false) { // a copy: key may live in a list it leaves
        // Copied because the entry is erased before its datum is noted below.
        Item it = items.at(key);
        ages[list_of(it.hash)].remove(key);
        items.erase(key);
        // A per-call release takes the place of the table's own and is expected even when the
        // table has no release function.
        if (per_call) expect_release.push_back(it.data | kPerCallTag);
        else if (release && has_free) expect_release.push_back(it.data);
    }
    // The elimination step of add and search: offers the oldest item of the list.
    bool eliminate(uint32_t list) {
        if (ages[list].empty()) return false;
        // Only the oldest item of this one list is offered; when it may not go, no younger one is
        // tried.
        const std::string key = ages[list].front();
        const Item &it = items.at(key);
        int reason = 0;
        // The limit is tested before the lifetime, so an item that is both expired and in a full
        // table gets reason 1. The lifetime sum is 64 bits wide: 1000 + 0xFFFFFFFF would wrap to
        // 999 in 32 bits and look expired. The comparison is strict: time 1000 with lifetime 2
        // still holds at 1002 and ends at 1003.
        if (limit != 0 && items.size() >= limit) reason = 1;
        else if (expire != 0 && uint64_t{it.time} + expire < g_now) reason = 2;
        if (reason == 0) return false;
        // Without a callback an expired item goes, but a full table does not push out its oldest
        // item, and the add then fails with -3.
        bool yes = has_notify ? consents(it.data, reason) : reason == 2;
        if (!yes) return false;
        remove(key, true);
        return true;
    }
    // A hit in an LRU table makes the item the newest of its list and, where there is a lifetime,
    // starts that again.
    void touch(const std::string &key) {
        Item &it = items.at(key);
        if (expire != 0) it.time = g_now;
        auto &list = ages[list_of(it.hash)];
        list.remove(key);
        list.push_back(key);
    }
    // Filled by remove in the order the table should release, then compared and emptied by
    // check_releases.
    std::vector<uintptr_t> expect_release;
};

void check_releases(Model &m) {
    // The vectors are compared in order, so a right set of releases in the wrong sequence also
    // aborts.
    FUZZ_CHECK(g_released == m.expect_release, "data released other than predicted");
    g_released.clear();
    m.expect_release.clear();
}

// ---- decoding ---------------------------------------------------------------------

std::string next_key(FuzzedDataProvider &in) {
    // One or two letters from a to l, 156 keys in all, so that adds, deletions and searches often
    // meet the same key.
    std::string key(1 + in.ConsumeIntegralInRange<int>(0, 1), '\0');
    for (char &c : key) c = static_cast<char>('a' + in.ConsumeIntegralInRange<int>(0, 11));
    return key;
}

struct Options {
    bool staged;
    // Used by make_one_shot alone; a staged table has no record.
    int args_size;
    uint32_t locks; // 0: no locking
    uint32_t slots;
    uint32_t limit;
    bool lru;
    uint32_t expire;
    int hash_choice;
    bool notify;
    bool free_fn;
    bool dup;
    int factor;
};

// The order of the draws is the input format: adding, removing or moving one changes what a saved
// input means.
Options decode_options(FuzzedDataProvider &in) {
    // The full size 72 stands four times among the 13 entries so that many one-call tables get
    // past creation; the others lie around and beyond the accepted range.
    static constexpr int kSizes[] = {72, 72, 72, 72, 56, 64, 71, 73, 100, 0, -1, 55, 8};
    // The last three overflow or come near the top of 32 bits when added to a clock value.
    static constexpr uint32_t kExpire[] = {0, 0, 1, 2, 5, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u};
    // 0 makes a table without locks. Each other value must divide 8, the smallest slot count, for
    // list_of to stay stable under growth.
    static constexpr uint32_t kLocks[] = {1, 1, 2, 4, 8, 0};
    static constexpr int kFactors[] = {0, 2, 4, 8};
    Options o;
    o.staged = in.ConsumeBool();
    o.args_size = kSizes[in.ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
    o.locks = kLocks[in.ConsumeIntegralInRange<size_t>(0, std::size(kLocks) - 1)];
    o.slots = 8u << in.ConsumeIntegralInRange<int>(0, 3);
    o.limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 40) : 0;
    o.lru = in.ConsumeBool();
    o.expire = kExpire[in.ConsumeIntegralInRange<size_t>(0, std::size(kExpire) - 1)];
    o.hash_choice = in.ConsumeIntegralInRange<int>(0, 3);
    o.notify = in.ConsumeBool();
    o.free_fn = in.ConsumeBool();
    o.dup = in.ConsumeBool();
    // Drawn only for a staged table, since make_one_shot passes no factor; 0 gives a growth of 1.
    o.factor = o.staged ? kFactors[in.ConsumeIntegralInRange<size_t>(0, 3)] : 0;
    g_consent_salt = in.ConsumeIntegral<uint8_t>();
    return o;
}

// Choice 0 is never handed to the table: both makers leave the hash unset, and the model relies on
// BKDR_hash_algo being the table's default.
TARN_htable_key2index_fn hash_of(int choice) {
    switch (choice) {
        case 1:
            return APHash_algo;
        case 2:
            return murmur3_32_algo;
        case 3:
            return coarse_hash;
        default:
            return BKDR_hash_algo;
    }
}

// Largest power of two not above the growth factor: how far the slots may double.
uint32_t growth(int factor) {
    // g doubles while it stays within factor: 4 gives 1, 2, 4, while 0 leaves 1 and the slot count
    // fixed.
    uint32_t g = 1;
    while (factor > 1 && g * 2 <= static_cast<uint32_t>(factor)) g *= 2;
    return g;
}

int set_int(TARN_htable_handle *t, int opt, int v) { return TARN_htable_set_opt(t, opt, &v, sizeof v); }
// The function pointer itself is the value, not the address of a variable as in set_int; 8 is the
// size of a pointer on a 64-bit platform.
int set_fn(TARN_htable_handle *t, int opt, const void *fn) { return TARN_htable_set_opt(t, opt, fn, 8); }

// A born table must refuse work and change nothing.
void check_born_refuses(TARN_htable_handle *t) {
    char k = 'a';
    void *ret = nullptr;
    FUZZ_CHECK(TARN_htable_add(t, &k, 1, nullptr) == -2, "add on a born table");
    FUZZ_CHECK(TARN_htable_del(t, &k, 1, nullptr) == -2, "del on a born table");
    FUZZ_CHECK(TARN_htable_search(t, &k, 1) == nullptr, "search on a born table");
    FUZZ_CHECK(TARN_htable_search_cb(t, &k, 1, nullptr, nullptr, &ret) == nullptr, "search_cb on a born table");
    FUZZ_CHECK(TARN_htable_del_oldest_manual(t, nullptr, 3) == 0, "del_oldest_manual on a born table");
}

TARN_htable_handle *make_staged(const Options &o, FuzzedDataProvider &in) {
    TARN_htable_handle *t = TARN_htable_born();
    FUZZ_CHECK(t != nullptr, "born failed");
    TARN_htable_print_crtl(t, 0);
    // Results are OR-ed together, so one failure among the calls leaves rc non-zero whatever the
    // later ones return.
    int rc = 0;
    if (o.locks != 0) rc |= set_int(t, THO_MUTEX_NUM, static_cast<int>(o.locks));
    rc |= set_int(t, THO_THREAD_SAFE, o.locks != 0);
    rc |= set_int(t, THO_HASH_SLOT_SIZE, static_cast<int>(o.slots));
    rc |= set_int(t, THO_MAX_ELE_NUM, static_cast<int>(o.limit));
    rc |= set_int(t, THO_EXPIRE_TYPE, o.lru);
    // The cast keeps the 32 bits: 0xFFFFFFFF travels as -1.
    rc |= set_int(t, THO_EXPIRE_TIME, static_cast<int>(o.expire));
    rc |= set_int(t, THO_AUTO_EXPAND, o.factor);
    // Left unset for choice 0, so that the table's default hash is used.
    if (o.hash_choice != 0) rc |= set_fn(t, THO_KEY2INDEX, reinterpret_cast<const void *>(hash_of(o.hash_choice)));
    if (o.notify) rc |= set_fn(t, THO_EXPIRE_NOTIFY, reinterpret_cast<const void *>(&notify));
    if (o.free_fn) rc |= set_fn(t, THO_DATA_FREE, reinterpret_cast<const void *>(&record_release));
    if (o.dup) {
        rc |= set_fn(t, THO_KEY_DUP, reinterpret_cast<const void *>(&key_dup));
        rc |= set_fn(t, THO_KEY_FREE, reinterpret_cast<const void *>(&key_free));
        rc |= set_fn(t, THO_KEY_COMPARE, reinterpret_cast<const void *>(&key_comp));
    }
    FUZZ_CHECK(rc == 0, "a valid option was refused");
    if (in.ConsumeBool()) check_born_refuses(t);
    FUZZ_CHECK(TARN_htable_mature(t) == 0, "mature failed");
    // The refused value must have no effect either: the model goes on with o.limit.
    FUZZ_CHECK(set_int(t, THO_MAX_ELE_NUM, 3) == -1, "an option was accepted after mature");
    return t;
}

// Returns null exactly when the record's size is refused.
TARN_htable_handle *make_one_shot(const Options &o, bool *refused) {
    TARN_htable_create_args a;
    // Fields not set below stay zero or null.
    std::memset(&a, 0, sizeof a);
    // Carries the number of locks, not just a yes or no; 0 means none.
    a.thread_safe = o.locks;
    a.recursive = 1;
    a.hash_slot_size = o.slots;
    a.max_elem_num = o.limit;
    a.eliminate_type = o.lru;
    a.expire_time = o.expire;
    a.key2index = o.hash_choice != 0 ? hash_of(o.hash_choice) : nullptr;
    a.data_free = o.free_fn ? record_release : nullptr;
    a.expire_notify = o.notify ? notify : nullptr;
    if (o.dup) {
        a.complex_key_dup = key_dup;
        a.complex_key_free = key_free;
        a.key_comp = key_comp;
    }
    // A record of 56 to 71 bytes ends before the key-dup fields; 56 and below the
    // oldest record known, above 72 a record from the future: both refused.
    // A full record with key duplication also needs the comparison and hash callbacks.
    *refused = o.args_size < 56 || o.args_size > 72 || (o.args_size == 72 && o.dup && a.key2index == nullptr);
    // With key duplication and no hash, size 72 must be refused, but size 64 is accepted because
    // its record ends before the duplication fields.
    TARN_htable_handle *t = TARN_htable_create(&a, o.args_size);
    if (t != nullptr) TARN_htable_print_crtl(t, 0);
    return t;
}

// ---- walks -------------------------------------------------------------------------

struct Walk {
    Model *m;
    TARN_htable_handle *t;
    // Varies the choices from walk to walk while keeping them a pure function of the key, so that
    // they can be repeated for the model.
    uint8_t salt;
    std::vector<std::string> seen;
    bool del_inside;
};

// Changes the model during the walk: each del is followed at once by the same remove, so the
// expected releases come in the order of the table's.
void iterate_cb(const void *key, uint32_t len, void *data, void *arg) {
    auto *w = static_cast<Walk *>(arg);
    // Copied before the del below, which may free the table's own key while k is still needed for
    // the model.
    std::string k(static_cast<const char *>(key), len);
    w->seen.push_back(k);
    auto it = w->m->items.find(k);
    FUZZ_CHECK(it != w->m->items.end() && it->second.data == reinterpret_cast<uintptr_t>(data),
               "iterate offered a key or datum the model lacks");
    // With salt 0 the keys that start with c, f, i or l are deleted, since 'c' is 99 and 99 % 3 is
    // 0.
    if (w->del_inside && (k[0] + w->salt) % 3 == 0) {
        FUZZ_CHECK(TARN_htable_del(w->t, key, len, nullptr) == 0, "del of the offered item inside iterate");
        w->m->remove(k, true);
    }
}

// Called by bytime_cb for the table and by model_bytime for the model, so both take the same
// action. With salt 0, "a" gives (97 * 7 + 1) % 8 = 0, no action, and "b" gives 7, MOVE with
// REMOVE.
int action_of(const std::string &k, uint8_t salt) {
    static constexpr int kActions[] = {0,
                                       0,
                                       TARN_HTABLE_ITER_MOVE,
                                       TARN_HTABLE_ITER_REMOVE,
                                       TARN_HTABLE_ITER_UNLINK,
                                       TARN_HTABLE_ITER_STOP,
                                       TARN_HTABLE_ITER_REMOVE | TARN_HTABLE_ITER_STOP,
                                       TARN_HTABLE_ITER_MOVE | TARN_HTABLE_ITER_REMOVE};
    return kActions[(static_cast<unsigned char>(k.back()) * 7 + k.size() + salt) % 8];
}

// Leaves the model alone, unlike iterate_cb: model_bytime replays the walk after the table has
// finished.
int bytime_cb(const void *key, uint32_t len, void *, void *arg) {
    auto *w = static_cast<Walk *>(arg);
    std::string k(static_cast<const char *>(key), len);
    w->seen.push_back(k);
    return action_of(k, w->salt);
}

// The model's walk by age: the order offered, the actions done, the result.
int model_bytime(Model &m, int type, uint8_t salt, std::vector<std::string> *offered) {
    for (auto &list : m.ages) {
        if (&list != &m.ages[0] && !m.thread_safe) break;
        // Type 1 walks from the newest item; 2 and 3 walk from the oldest, and 3 does not allow
        // MOVE.
        bool newest_first = type == 1;
        std::list<std::string>::iterator cur =
            newest_first ? (list.empty() ? list.end() : std::prev(list.end())) : list.begin();
        // Key of the first item moved in this list. Meeting it again means that the items still to
        // come were already offered: in a, b, c with a moved, the list becomes b, c, a and the
        // walk stops before the second a.
        std::string marked;
        bool has_mark = false;
        while (!list.empty() && cur != list.end() && !(has_mark && *cur == marked)) {
            // Taken before the action, which may erase the node of cur; a std::list keeps its
            // other iterators valid.
            std::list<std::string>::iterator next;
            if (newest_first) next = cur == list.begin() ? list.end() : std::prev(cur);
            else next = std::next(cur);
            // A copy, because the node that holds the key may be erased below.
            std::string k = *cur;
            offered->push_back(k);
            int r = action_of(k, salt);
            // MOVE is tested first, so MOVE with REMOVE moves the item and removes nothing.
            if (r & TARN_HTABLE_ITER_MOVE) {
                // The item was offered, but nothing changes, and the walk ends here for the
                // remaining lists too.
                if (type != 1 && type != 2) return -1;
                list.erase(cur);
                // A moved item goes to the end the walk is heading for, behind those not yet
                // offered.
                if (newest_first) list.push_front(k);
                else list.push_back(k);
                if (!has_mark) {
                    has_mark = true;
                    marked = k;
                }
            } else if (r & TARN_HTABLE_ITER_REMOVE) {
                m.remove(k, true);
            } else if (r & TARN_HTABLE_ITER_UNLINK) {
                // UNLINK drops the item without releasing its datum, so no release is expected.
                m.remove(k, false);
            }
            // Tested after the action, so REMOVE with STOP still removes the item; the lists that
            // follow are not visited.
            if (r & TARN_HTABLE_ITER_STOP) return -1;
            cur = next;
        }
    }
    return 0;
}

// ---- operations --------------------------------------------------------------------

void run_ops(TARN_htable_handle *t, Model &m, FuzzedDataProvider &in) {
    // Ids start at 1 so that no datum is a null pointer, which search returns for a missing key.
    uintptr_t next_id = 1;
    while (in.remaining_bytes() > 0) {
        int op = in.ConsumeIntegralInRange<int>(0, 9);
        // Drawn for each operation, even those that ignore it, so that inputs are read in the same
        // way.
        std::string key = next_key(in);
        const uint32_t len = static_cast<uint32_t>(key.size());
        const uint32_t hash = m.hash(t, key.data(), len);
        // Stays right through the operation even if the slots double, as list_of explains.
        const uint32_t list = m.list_of(hash);
        // State before the operation; used by the deletion alone, since elimination in the other
        // cases could make the iterator stale.
        auto found = m.items.find(key);
        switch (op) {
            case 0:
            case 1: {
                // A refused add uses up its id too. No release is noted for it, so a table that
                // released the refused datum would be caught.
                uintptr_t id = next_id++;
                int rc = TARN_htable_add(t, key.data(), len, reinterpret_cast<void *>(id));
                // Elimination comes before the duplicate test: an add that ends in -5 may still
                // have removed the oldest item.
                bool gone = m.eliminate(list);
                int want;
                // A full table is reported before a duplicate: adding a present key at the limit
                // gives -3, not -5, unless an item made room.
                if (m.limit != 0 && m.items.size() >= m.limit && !gone) {
                    want = -3;
                } else if (m.items.count(key) != 0) {
                    want = -5;
                } else {
                    m.items[key] = Item{id, hash, m.expire != 0 ? g_now : 0};
                    m.ages[list].push_back(key);
                    // The length includes the new item and is taken with the slot count before any
                    // growth.
                    want = static_cast<int>(m.chain_len(hash % m.slots));
                }
                FUZZ_CHECK(rc == want, "add result");
                // The 31st item in a chain doubles the slots, from 8 to 16 for example, if
                // max_slots allows it. This must follow the computation of want, which reports the
                // chain before the split.
                if (want > 30 && m.slots * 2 <= m.max_slots) m.slots *= 2;
                break;
            }
            case 2: {
                bool per_call = in.ConsumeBool();
                int rc = TARN_htable_del(t, key.data(), len, per_call ? record_release_per_call : nullptr);
                FUZZ_CHECK(rc == (found == m.items.end() ? -6 : 0), "del result");
                if (found != m.items.end()) m.remove(key, true, per_call);
                break;
            }
            case 3:
            case 4: {
                // Starts non-null so that a miss, where ret must equal the null result, shows
                // whether search_cb wrote to it.
                void *ret = reinterpret_cast<void *>(1);
                void *got = op == 3 ? TARN_htable_search(t, key.data(), len)
                                    : TARN_htable_search_cb(
                                          t, key.data(), len,
                                          [](void *data, const void *, uint32_t, void *) -> void * { return data; },
                                          nullptr, &ret);
                // Must come before the lookup: a search may eliminate the very item it asks for,
                // and then finds nothing.
                m.eliminate(list);
                auto it = m.items.find(key);
                uintptr_t want = it == m.items.end() ? 0 : it->second.data;
                FUZZ_CHECK(reinterpret_cast<uintptr_t>(got) == want, "search result");
                if (op == 4) FUZZ_CHECK(ret == got, "search_cb's callback saw another datum");
                if (it != m.items.end() && m.lru) m.touch(key);
                break;
            }
            case 5:
                // The sum wraps at 32 bits, so the clock can fall behind the time of an item,
                // which then does not count as expired until the clock passes its time plus
                // lifetime.
                g_now += in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 3) : in.ConsumeIntegral<uint32_t>();
                break;
            case 6: {
                uint32_t batch = in.ConsumeIntegralInRange<uint32_t>(0, 5);
                int rc = TARN_htable_del_oldest_manual(t, nullptr, batch);
                int removed = 0;
                uint32_t limit = std::min<uint32_t>(batch, static_cast<uint32_t>(m.items.size()));
                // A sweep takes the oldest item of each non-empty list and is not cut short: batch
                // 1 with four filled lists removes 4.
                while (static_cast<uint32_t>(removed) < limit) {
                    for (auto &l : m.ages) {
                        if (&l != &m.ages[0] && !m.thread_safe) break;
                        // Taken anew before each list because items shrinks. One list of three
                        // items with batch 5 goes from 3 to 2 on the second sweep, so 2 are
                        // removed.
                        limit = std::min<uint32_t>(batch, static_cast<uint32_t>(m.items.size()));
                        if (l.empty()) continue;
                        m.remove(l.front(), true);
                        ++removed;
                    }
                }
                FUZZ_CHECK(rc == removed, "del_oldest_manual result");
                break;
            }
            case 7: {
                // Braces evaluate from left to right, so the salt is drawn before del_inside.
                Walk w{&m, t, in.ConsumeIntegral<uint8_t>(), {}, in.ConsumeBool()};
                std::vector<std::string> before;
                // Taken before the walk, as iterate_cb may delete from the model.
                for (auto &[k, it] : m.items) before.push_back(k);
                FUZZ_CHECK(TARN_htable_iterate(t, iterate_cb, &w) == 0, "iterate result");
                // The order of this walk is not predicted; sorting leaves a comparison that still
                // shows a key missed or offered twice.
                std::sort(w.seen.begin(), w.seen.end());
                FUZZ_CHECK(w.seen == before, "iterate did not offer every item exactly once");
                break;
            }
            case 8: {
                int type = in.ConsumeIntegralInRange<int>(1, 3);
                Walk w{&m, t, in.ConsumeIntegral<uint8_t>(), {}, false};
                int rc = TARN_htable_iterate_bytime(t, type, bytime_cb, &w);
                std::vector<std::string> offered;
                // Applies the actions to the model as well as predicting the result, so it must
                // run once for each table walk.
                int want = model_bytime(m, type, w.salt, &offered);
                FUZZ_CHECK(rc == want, "iterate_bytime result");
                FUZZ_CHECK(w.seen == offered, "iterate_bytime offered items in another order");
                break;
            }
            default:
                FUZZ_CHECK(TARN_htable_get_elem_num(t) == static_cast<int>(m.items.size()), "element count");
                FUZZ_CHECK(TARN_htable_get_elem_num(nullptr) == -2, "count of a null handle");
                break;
        }
        // Checked after each operation, so a mismatch points to the operation that caused it, and
        // both lists start the next one empty.
        check_releases(m);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::freopen("/dev/null", "w", stdout); // creation warnings go to standard output
    // Set once for the process; LLVMFuzzerTestOneInput resets the clock value itself for each
    // input.
    __TARN_htable_set_time_source(fake_now);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Globals outlive one input: the clock and the release log are reset, and decode_options sets
    // the salt, so a saved input behaves the same when run alone.
    g_now = 1000;
    g_released.clear();
    Options o = decode_options(in);
    Model m;
    m.thread_safe = o.locks != 0;
    m.locks = o.locks != 0 ? o.locks : 1;
    m.slots = o.slots;
    // With 8 slots and a factor of 4 the table may grow to 32.
    m.max_slots = o.slots * growth(o.factor);
    m.limit = o.limit;
    // LRU without locks, limit or lifetime falls back to FIFO (with a warning)
    m.lru = o.lru && (o.locks != 0 || o.limit != 0 || o.expire != 0);
    m.expire = o.expire;
    m.has_notify = o.notify;
    m.has_free = o.free_fn;
    m.hash = hash_of(o.hash_choice);
    m.ages.resize(m.locks);
    TARN_htable_handle *t;
    if (o.staged) {
        t = make_staged(o, in);
    } else {
        bool refused;
        t = make_one_shot(o, &refused);
        FUZZ_CHECK((t == nullptr) == refused, "create accepted or refused a record size wrongly");
        // An expected refusal leaves no table to run or destroy.
        if (t == nullptr) return 0;
    }
    run_ops(t, m, in);
    FUZZ_CHECK(TARN_htable_destroy(t, nullptr) == 0, "destroy result");
    std::vector<uintptr_t> left;
    // Without a release function destroy must report nothing, so left stays empty.
    if (m.has_free) {
        for (auto &[k, it] : m.items) left.push_back(it.data);
    }
    // The order in which destroy releases is not predicted, so both sides are sorted. The log was
    // emptied after the last operation and holds just what destroy released.
    std::sort(left.begin(), left.end());
    std::sort(g_released.begin(), g_released.end());
    FUZZ_CHECK(g_released == left, "destroy released other data than the table held");
    return 0;
}

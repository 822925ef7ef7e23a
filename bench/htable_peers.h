// The maps that the hash-table comparison measures, behind one small shape:
// find(key) -> bool, add(key) -> bool (false when present), del(key) -> bool,
// for 8-byte keys (uint64_t) and 16-byte keys (Key16). Each is used the way
// its own users use it; every value is a pointer-sized datum, as ours keeps.
#pragma once

#include <TARN_htable.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <libcuckoo/cuckoohash_map.hh>
#include <tbb/concurrent_hash_map.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace tarn_bench {

struct Key16 {
    uint64_t a, b;
    bool operator==(const Key16 &o) const { return a == o.a && b == o.b; }
};

// Keys are random words already; a hash only has to fold them to a word.
struct KeyHash {
    size_t operator()(uint64_t k) const { return static_cast<size_t>(k); }
    size_t operator()(const Key16 &k) const { return static_cast<size_t>(k.a ^ (k.b * 0x9E3779B97F4A7C15ull)); }
};

// The i-th key of a key space: distinct for distinct i, computed rather than stored.
template <class K>
inline K key_at(uint64_t i);
template <>
inline uint64_t key_at<uint64_t>(uint64_t i) {
    return mix64(i);
}
template <>
inline Key16 key_at<Key16>(uint64_t i) {
    return Key16{mix64(i), mix64(i ^ 0x5bd1e9955bd1e995ull)};
}

inline void *data_for(uint64_t i) { return reinterpret_cast<void *>((i << 1) | 1); }

// ---------------------------------------------------------------- ours

inline void *return_data(void *data, const void *, uint32_t, void *) { return data; }
inline int consent_to_eliminate(void *, int) { return 1; }

// Options of a staged table: THO_* identifiers with int values, then an
// optional expire-notify callback.
struct StagedOption {
    int id;
    int value;
};

inline TARN_htable_handle *make_staged_table(std::initializer_list<StagedOption> opts,
                                             TARN_htable_expire_notify_fn notify = nullptr) {
    TARN_htable_handle *t = TARN_htable_born();
    bool ok = t != nullptr;
    int zero = 0;
    if (ok) ok = TARN_htable_set_opt(t, THO_SCREEN_PRINT, &zero, sizeof zero) == 0;
    for (const StagedOption &o : opts)
        if (ok) ok = TARN_htable_set_opt(t, o.id, &o.value, sizeof o.value) == 0;
    if (ok && notify)
        ok = TARN_htable_set_opt(t, THO_EXPIRE_NOTIFY, reinterpret_cast<const void *>(notify), sizeof(void *)) == 0;
    if (ok && TARN_htable_mature(t) != 0) t = nullptr; // a failed mature has released the handle
    if (!ok || !t) {
        std::fputs("could not build the staged table\n", stderr);
        std::exit(1);
    }
    return t;
}

// locks 0: thread_safe 0 (no locking); otherwise that many locks. find() is
// TARN_htable_search, which gives the stored data pointer as the peers' find
// gives the stored value (on a table like this one it walks without the stripe
// lock), or, with under_lock, TARN_htable_search_cb with a callback that reads
// the data under the stripe lock, for a caller that works on the data there.
template <class K>
class OursMap {
  public:
    OursMap(uint32_t locks, uint32_t slots, bool under_lock = false) : locked_(locks != 0 && under_lock) {
        TARN_htable_create_args args{};
        args.thread_safe = locks;
        args.hash_slot_size = slots;
        t_ = TARN_htable_create(&args, sizeof args);
        if (!t_) {
            std::fputs("TARN_htable_create failed\n", stderr);
            std::exit(1);
        }
        TARN_htable_print_crtl(t_, 0);
    }
    explicit OursMap(TARN_htable_handle *staged, bool under_lock = true) : t_(staged), locked_(under_lock) {}
    ~OursMap() { TARN_htable_destroy(t_, nullptr); }
    OursMap(const OursMap &) = delete;
    OursMap &operator=(const OursMap &) = delete;

    bool find(const K &k) {
        if (!locked_) return TARN_htable_search(t_, &k, sizeof k) != nullptr;
        void *cb_ret = nullptr;
        return TARN_htable_search_cb(t_, &k, sizeof k, return_data, nullptr, &cb_ret) != nullptr;
    }
    bool add(const K &k, void *data) { return TARN_htable_add(t_, &k, sizeof k, data) > 0; }
    bool del(const K &k) { return TARN_htable_del(t_, &k, sizeof k, nullptr) == 0; }

  private:
    TARN_htable_handle *t_;
    bool locked_;
};

// ---------------------------------------------------------------- peers

template <class K>
struct TbbHashCompare {
    static size_t hash(const K &k) { return KeyHash{}(k); }
    static bool equal(const K &a, const K &b) { return a == b; }
};

// tbb::concurrent_hash_map: readers share a bucket lock (const_accessor).
// Alloc is its default allocator (tbbmalloc when present) unless the caller
// asks for std::allocator, which the heap count needs.
template <class K, class Alloc = tbb::tbb_allocator<std::pair<const K, void *>>>
class TbbMap {
  public:
    explicit TbbMap(size_t buckets) : m_(buckets) {}
    bool find(const K &k) {
        typename map::const_accessor a;
        return m_.find(a, k);
    }
    bool add(const K &k, void *data) {
        typename map::accessor a;
        if (!m_.insert(a, k)) return false;
        a->second = data;
        return true;
    }
    bool del(const K &k) { return m_.erase(k); }

  private:
    using map = tbb::concurrent_hash_map<K, void *, TbbHashCompare<K>, Alloc>;
    map m_;
};

template <class K>
class CuckooMap {
  public:
    explicit CuckooMap(size_t capacity) : m_(capacity) {}
    bool find(const K &k) {
        void *v;
        return m_.find(k, v);
    }
    bool add(const K &k, void *data) { return m_.insert(k, data); }
    bool del(const K &k) { return m_.erase(k); }

  private:
    libcuckoo::cuckoohash_map<K, void *, KeyHash> m_;
};

// std::unordered_map split into `stripes` maps, each under its own std::mutex
// on its own cache line: what a user builds from the standard library.
template <class K>
class StripedStdMap {
  public:
    StripedStdMap(size_t stripes, size_t buckets) : n_(stripes), s_(stripes) {
        for (auto &s : s_) s.map.reserve(std::max<size_t>(1, buckets / n_));
    }
    bool find(const K &k) {
        Stripe &s = stripe(k);
        std::lock_guard<std::mutex> lk(s.m);
        return s.map.find(k) != s.map.end();
    }
    bool add(const K &k, void *data) {
        Stripe &s = stripe(k);
        std::lock_guard<std::mutex> lk(s.m);
        return s.map.emplace(k, data).second;
    }
    bool del(const K &k) {
        Stripe &s = stripe(k);
        std::lock_guard<std::mutex> lk(s.m);
        return s.map.erase(k) != 0;
    }

  private:
    struct alignas(64) Stripe {
        std::mutex m;
        std::unordered_map<K, void *, KeyHash> map;
    };
    // The high bits pick the stripe, so that the map inside sees all the low ones.
    Stripe &stripe(const K &k) { return s_[(KeyHash{}(k) >> 40) % n_]; }
    size_t n_;
    std::vector<Stripe> s_;
};

// A single-threaded map of the standard library or Abseil.
template <class Map, class K>
class PlainMap {
  public:
    explicit PlainMap(size_t items) { m_.reserve(items); }
    bool find(const K &k) { return m_.find(k) != m_.end(); }
    bool add(const K &k, void *data) { return m_.emplace(k, data).second; }
    bool del(const K &k) { return m_.erase(k) != 0; }

  private:
    Map m_;
};

template <class K>
using StdMap = PlainMap<std::unordered_map<K, void *, KeyHash>, K>;
template <class K>
using AbslFlatMap = PlainMap<absl::flat_hash_map<K, void *, KeyHash>, K>;
template <class K>
using AbslNodeMap = PlainMap<absl::node_hash_map<K, void *, KeyHash>, K>;

// ---------------------------------------------------------------- LRU

// The textbook LRU cache, sharded: each shard holds a std::list in use order
// and an unordered_map from key to list position, under the shard's mutex.
class ShardedLru {
  public:
    ShardedLru(size_t shards, size_t capacity) : shards_(shards) {
        for (size_t i = 0; i < shards; ++i) {
            shards_[i].cap = capacity / shards + (i < capacity % shards ? 1 : 0);
            shards_[i].index.reserve(shards_[i].cap + 1);
        }
    }
    // Looks the key up; on a miss inserts it, dropping the shard's least recently used key when full.
    bool get_or_put(uint64_t k) {
        Shard &s = shards_[(k >> 40) % shards_.size()];
        std::lock_guard<std::mutex> lk(s.m);
        auto it = s.index.find(k);
        if (it != s.index.end()) {
            s.order.splice(s.order.begin(), s.order, it->second);
            return true;
        }
        s.order.emplace_front(k);
        s.index.emplace(k, s.order.begin());
        if (s.order.size() > s.cap) {
            s.index.erase(s.order.back());
            s.order.pop_back();
        }
        return false;
    }

  private:
    struct alignas(64) Shard {
        std::mutex m;
        size_t cap = 0;
        std::list<uint64_t> order; // most recently used first
        std::unordered_map<uint64_t, std::list<uint64_t>::iterator, KeyHash> index;
    };
    std::vector<Shard> shards_;
};

} // namespace tarn_bench

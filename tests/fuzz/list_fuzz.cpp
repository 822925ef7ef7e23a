// List fuzz target. Two plain and two counted lists share a pool of nodes; the
// input picks operations (add at either end, delete, move to either end, join
// after or before a linked node, emptiness) on nodes chosen so that each call
// meets its precondition, and deques predict every list. After each operation
// every list is walked both ways and every count compared.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <deque>

#include "TARN_list.h"
#include "fuzz_check.h"

namespace {

constexpr int kNodes = 12;

struct Family {
    bool counted;
    std::array<TARN_list_head, 2> heads;
    std::array<TARN_list_node, kNodes> nodes;
    std::array<std::deque<int>, 2> model;
    std::array<int, kNodes> where; // the list a node is in, -1 for none

    int index(const TARN_list_node *n) const { return static_cast<int>(n - nodes.data()); }

    void check() const {
        for (int l = 0; l < 2; ++l) {
            const TARN_list_head *h = &heads[l];
            auto *as_node = reinterpret_cast<const TARN_list_node *>(h);
            size_t i = 0;
            for (const TARN_list_node *n = h->next; n != as_node; n = n->next, ++i) {
                FUZZ_CHECK(i < model[l].size() && index(n) == model[l][i], "forward walk");
                FUZZ_CHECK(n->next->prev == n, "broken back link");
            }
            FUZZ_CHECK(i == model[l].size(), "forward walk length");
            i = model[l].size();
            for (const TARN_list_node *n = h->prev; n != as_node; n = n->prev) {
                FUZZ_CHECK(i > 0 && index(n) == model[l][--i], "backward walk");
            }
            FUZZ_CHECK(i == 0, "backward walk length");
            int empty = counted ? TARN_list_count_is_empty(const_cast<TARN_list_head *>(h))
                                : TARN_list_is_empty(const_cast<TARN_list_head *>(h));
            FUZZ_CHECK(empty == model[l].empty(), "is_empty");
            if (counted) {
                FUZZ_CHECK(
                    TARN_list_count_get_count(const_cast<TARN_list_head *>(h)) == static_cast<int64_t>(model[l].size()),
                    "count");
            }
        }
    }
};

int pick(FuzzedDataProvider &in, const Family &f, bool linked) {
    int start = in.ConsumeIntegralInRange<int>(0, kNodes - 1);
    for (int k = 0; k < kNodes; ++k) {
        int n = (start + k) % kNodes;
        if ((f.where[n] >= 0) == linked) return n;
    }
    return -1;
}

void step(Family &f, FuzzedDataProvider &in) {
    int op = in.ConsumeIntegralInRange<int>(0, 5);
    int l = in.ConsumeIntegralInRange<int>(0, 1);
    TARN_list_head *h = &f.heads[l];
    auto &m = f.model[l];
    if (op <= 1) { // add at the front or back
        int n = pick(in, f, false);
        if (n < 0) return;
        if (f.counted) (op == 0 ? TARN_list_count_add : TARN_list_count_add_tail)(h, &f.nodes[n]);
        else (op == 0 ? TARN_list_add : TARN_list_add_tail)(h, &f.nodes[n]);
        if (op == 0) m.push_front(n);
        else m.push_back(n);
        f.where[n] = l;
    } else if (op == 2) { // delete from the list it is in
        int n = pick(in, f, true);
        if (n < 0) return;
        auto &from = f.model[f.where[n]];
        if (f.counted) TARN_list_count_del(&f.heads[f.where[n]], &f.nodes[n]);
        else TARN_list_del(&f.heads[f.where[n]], &f.nodes[n]);
        FUZZ_CHECK(f.nodes[n].next == nullptr && f.nodes[n].prev == nullptr, "a deleted node keeps its links");
        from.erase(std::find(from.begin(), from.end(), n));
        f.where[n] = -1;
    } else if (op <= 4) { // move to the front or back: counted lists move within their list only
        int n = pick(in, f, true);
        if (n < 0) return;
        if (f.counted) l = f.where[n], h = &f.heads[l];
        auto &from = f.model[f.where[n]];
        from.erase(std::find(from.begin(), from.end(), n));
        auto &to = f.model[l];
        if (f.counted) (op == 3 ? TARN_list_count_move : TARN_list_count_move_tail)(h, &f.nodes[n]);
        else (op == 3 ? TARN_list_move : TARN_list_move_tail)(h, &f.nodes[n]);
        if (op == 3) to.push_front(n);
        else to.push_back(n);
        f.where[n] = l;
    } else { // join after or before a linked node
        int pos = pick(in, f, true);
        int n = pick(in, f, false);
        if (pos < 0 || n < 0) return;
        int pl = f.where[pos];
        auto &to = f.model[pl];
        auto at = std::find(to.begin(), to.end(), pos);
        bool after = in.ConsumeBool();
        TARN_list_node *got;
        if (after) {
            got = f.counted ? TARN_list_count_join_n(&f.heads[pl], &f.nodes[pos], &f.nodes[n])
                            : TARN_list_join_n(&f.heads[pl], &f.nodes[pos], &f.nodes[n]);
            to.insert(std::next(at), n);
        } else {
            got = f.counted ? TARN_list_count_join_p(&f.heads[pl], &f.nodes[n], &f.nodes[pos])
                            : TARN_list_join_p(&f.heads[pl], &f.nodes[n], &f.nodes[pos]);
            to.insert(at, n);
        }
        FUZZ_CHECK(got == &f.nodes[n], "join returns the node");
        f.where[n] = pl;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Family f{};
    f.counted = in.ConsumeBool();
    for (auto &h : f.heads) {
        if (f.counted) TARN_list_count_init_head(&h);
        else TARN_list_init_head(&h);
    }
    f.where.fill(-1);
    while (in.remaining_bytes() > 0) {
        step(f, in);
        f.check();
    }
    return 0;
}

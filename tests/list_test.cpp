// Plain and counted intrusive lists: link shapes, counts and the head-as-node rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "TARN_list.h"

namespace {

// Tests intrusive lists through short fixed scenarios and then a long random run compared with
// std::list. Shape is the common check: it turns a ring into a string of names and compares the
// walks in both directions. The counted operations keep the head's count in step with the links,
// while the plain ones leave it alone, so several tests plant a count by hand to see which kind
// touches it. In the random run Link and Unlink apply each step to both the real list and its
// model, and ExpectMatchesModel then compares the two.
struct Rec {
    // Must stay the first member: the tests cast a node pointer straight back to its Rec to read
    // the name.
    TARN_list_node node;
    char name;
};

// Front-to-back names, checking the back links on the way.
std::string Shape(TARN_list_head *head) {
    std::string out;
    // The ring closes through the head, so the head seen as a node is the end mark of both walks;
    // an empty list stops at once and gives "".
    auto *h = reinterpret_cast<TARN_list_node *>(head);
    for (TARN_list_node *n = head->next; n != h; n = n->next) {
        // On the last node n->next is the head, so this covers head->prev too. The first node's
        // prev is covered by the backward walk, which ends only when it reaches the head.
        EXPECT_EQ(n->next->prev, n);
        out += reinterpret_cast<Rec *>(n)->name;
    }
    std::string back;
    for (TARN_list_node *n = head->prev; n != h; n = n->prev)
        back.insert(back.begin(), reinterpret_cast<Rec *>(n)->name);
    EXPECT_EQ(out, back);
    return out;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARN_list_count_init_head(&head);
        for (int i = 0; i < 4; ++i) r[i].name = "abxy"[i];
    }
    TARN_list_head head;
    Rec r[4];
    Rec &a = r[0], &b = r[1], &x = r[2], &y = r[3];
};

TEST(ListInit, CountedInitGivesEmptyAndZero) {
    TARN_list_head head;
    // A nonzero start value, so the zero expected below can only come from the init.
    head.count = 99;
    TARN_list_count_init_head(&head);
    EXPECT_EQ(TARN_list_count_is_empty(&head), 1);
    EXPECT_EQ(TARN_list_count_get_count(&head), 0);
}

TEST(ListInit, PlainInitKeepsCount) {
    TARN_list_head head;
    head.count = 7;
    TARN_list_init_head(&head);
    EXPECT_EQ(TARN_list_is_empty(&head), 1);
    EXPECT_EQ(TARN_list_get_count(&head), 7);
}

TEST(ListInit, ZeroFilledHeadIsNotEmpty) {
    TARN_list_head head;
    // An empty head points at itself, so null links do not read as empty: a head must be
    // initialised, not just cleared.
    std::memset(&head, 0, sizeof head);
    EXPECT_EQ(TARN_list_is_empty(&head), 0);
    EXPECT_EQ(TARN_list_count_is_empty(&head), 0);
}

TEST_F(ListTest, TwoAddsGiveReverseOrderAndAddTailKeepsOrder) {
    TARN_list_head plain;
    TARN_list_init_head(&plain);
    TARN_list_add(&plain, &a.node);
    TARN_list_add(&plain, &b.node);
    EXPECT_EQ(Shape(&plain), "ba"); // [head] -> b -> a

    TARN_list_count_add_tail(&head, &x.node);
    TARN_list_count_add_tail(&head, &y.node);
    EXPECT_EQ(Shape(&head), "xy"); // [head] -> x -> y
    EXPECT_EQ(TARN_list_count_get_count(&head), 2);
}

TEST_F(ListTest, JoinsPlaceNodeBetweenNeighboursAndReturnIt) {
    // before: [head] -> a -> b; after join_n(a, x): a -> x -> b
    TARN_list_count_add_tail(&head, &a.node);
    TARN_list_count_add_tail(&head, &b.node);
    // join_n takes the neighbour first and the new node second; join_p below takes them the other
    // way round. Both return the new node.
    EXPECT_EQ(TARN_list_count_join_n(&head, &a.node, &x.node), &x.node);
    EXPECT_EQ(Shape(&head), "axb");
    EXPECT_EQ(TARN_list_count_get_count(&head), 3);
    // join_p(y, b): a -> x -> y -> b
    EXPECT_EQ(TARN_list_count_join_p(&head, &y.node, &b.node), &y.node);
    EXPECT_EQ(Shape(&head), "axyb");
    EXPECT_EQ(TARN_list_count_get_count(&head), 4);
}

TEST_F(ListTest, JoinAtHeadEqualsAddAndAddTail) {
    TARN_list_head plain;
    TARN_list_init_head(&plain);
    auto *h = reinterpret_cast<TARN_list_node *>(&plain);
    // With the head as neighbour, "after" means the front and "before" means the tail, because the
    // head sits between the last node and the first.
    TARN_list_join_n(&plain, h, &a.node); // a
    TARN_list_join_n(&plain, h, &b.node); // b a
    TARN_list_join_p(&plain, &x.node, h); // b a x
    EXPECT_EQ(Shape(&plain), "bax");
}

TEST_F(ListTest, DeletingOnlyNodeEmptiesHeadAndNullsLinks) {
    TARN_list_count_add(&head, &a.node);
    EXPECT_EQ(TARN_list_count_get_count(&head), 1);
    TARN_list_count_del(&head, &a.node);
    EXPECT_EQ(TARN_list_count_get_count(&head), 0);
    EXPECT_EQ(TARN_list_count_is_empty(&head), 1);
    EXPECT_EQ(a.node.next, nullptr);
    EXPECT_EQ(a.node.prev, nullptr);

    TARN_list_head plain;
    TARN_list_init_head(&plain);
    plain.count = 5;
    TARN_list_add(&plain, &b.node);
    // The node's own links are enough to unhook it, so a null head works here; the count of 5
    // therefore stays as it was.
    TARN_list_del(nullptr, &b.node); // head is not consulted
    EXPECT_EQ(TARN_list_is_empty(&plain), 1);
    EXPECT_EQ(plain.count, 5);
    EXPECT_EQ(b.node.next, nullptr);
}

TEST_F(ListTest, MovesReorderWithoutChangingCounts) {
    for (Rec &rec : r) TARN_list_count_add_tail(&head, &rec.node); // a b x y
    TARN_list_count_move_tail(&head, &a.node);                     // b x y a
    EXPECT_EQ(Shape(&head), "bxya");
    TARN_list_count_move(&head, &y.node); // y b x a
    EXPECT_EQ(Shape(&head), "ybxa");
    EXPECT_EQ(TARN_list_count_get_count(&head), 4);

    TARN_list_head other;
    TARN_list_init_head(&other);
    // The plain init leaves count unset, so it needs a known value before the check at the end.
    other.count = 0;
    // Only the destination head is passed; the node leaves its old list through its own links.
    TARN_list_move(&other, &b.node);      // plain move between lists
    TARN_list_move_tail(&other, &x.node); // other: b x
    EXPECT_EQ(Shape(&other), "bx");
    EXPECT_EQ(Shape(&head), "ya");
    EXPECT_EQ(other.count, 0);
}

TEST_F(ListTest, IsEmptyLooksOnlyAtLinks) {
    head.count = 3;
    EXPECT_EQ(TARN_list_count_is_empty(&head), 1);
    TARN_list_count_add(&head, &a.node);
    head.count = 0;
    EXPECT_EQ(TARN_list_count_is_empty(&head), 0);
    EXPECT_EQ(TARN_list_is_empty(&head), 0);
}

TEST(ListBareNodeHead, RingHeadedByANode) {
    // A plain ring may be headed by one of its own nodes' kind: a bare node.
    TARN_list_node anchor;
    // A bare node has only the two links and no room for a count, so only plain operations that
    // leave the count alone may be used on this head.
    auto *head = reinterpret_cast<TARN_list_head *>(&anchor);
    TARN_list_init_head(head);
    // Sized once and never grown: the links hold the addresses of these nodes, and a reallocation
    // would leave them dangling.
    std::vector<Rec> recs(3);
    for (int i = 0; i < 3; ++i) {
        recs[i].name = static_cast<char>('a' + i);
        TARN_list_add(head, &recs[i].node);
    }
    std::string order;
    for (TARN_list_node *n = anchor.next; n != &anchor; n = n->next) order += reinterpret_cast<Rec *>(n)->name;
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(TARN_list_is_empty(head), 0);
}

TEST(ListVersion, ConstantsHoldDateAndOwnName) {
    EXPECT_EQ(TARN_LIST_VERSION_INT, 20150529);
    EXPECT_STREQ(TARN_list_version_VERSION_20150529, "TARN_list_version_VERSION_20150529");
}

} // namespace

// Random sequences of every operation, checked after each step against std::list:
// two counted lists (their own counted operations), a plain list and a plain ring
// headed by a bare node (plain operations, moves between the two).
class ListModel : public ::testing::Test {
  protected:
    static constexpr int kNodes = 12;
    // The values index heads and model, and the two counted lists must stay 0 and 1 because
    // ExpectMatchesModel pairs counted[c] with model[c].
    enum { kCountedA, kCountedB, kPlain, kBare, kLists };

    void SetUp() override {
        TARN_list_count_init_head(&counted[0]);
        TARN_list_count_init_head(&counted[1]);
        TARN_list_init_head(&plain);
        // Set after the init, which does not write it; any later change would show that a plain
        // operation touched the count.
        plain.count = 42;
        TARN_list_init_head(heads[kBare]);
        for (int i = 0; i < kNodes; ++i) recs[i] = Rec{{nullptr, nullptr}, static_cast<char>('a' + i)};
    }

    static bool IsCounted(int list) { return list == kCountedA || list == kCountedB; }
    TARN_list_node *Node(int i) { return &recs[i].node; }
    TARN_list_node *HeadNode(int list) { return reinterpret_cast<TARN_list_node *>(heads[list]); }

    // The model's position of node i, or of the head (i < 0), in list.
    std::list<int>::iterator At(int list, int i) {
        // end() plays the head's part: inserting before it appends, just as joining before the
        // head does.
        return i < 0 ? model[list].end() : std::find(model[list].begin(), model[list].end(), i);
    }

    // Puts node i, which must be on no list, into list by a random operation and repeats the step
    // on the model.
    void Link(int list, int i, std::mt19937 &rng) {
        TARN_list_head *h = heads[list];
        const bool counted = IsCounted(list);
        // a neighbour: a node of the list, or the head itself
        std::vector<int> members(model[list].begin(), model[list].end());
        // Also keeps members from being empty, so the modulo below never divides by zero.
        members.push_back(-1);
        const int pos = members[rng() % members.size()];
        TARN_list_node *pos_node = pos < 0 ? HeadNode(list) : Node(pos);
        switch (rng() % 4) {
            case 0:
                (counted ? TARN_list_count_add : TARN_list_add)(h, Node(i));
                model[list].push_front(i);
                break;
            case 1:
                (counted ? TARN_list_count_add_tail : TARN_list_add_tail)(h, Node(i));
                model[list].push_back(i);
                break;
            case 2: // after pos: before pos's successor (the head's successor is the front)
                ASSERT_EQ((counted ? TARN_list_count_join_n : TARN_list_join_n)(h, pos_node, Node(i)), Node(i));
                // With a b in the list and pos at a, the insert goes before b and gives a i b; at
                // the last node std::next is end(), so i is appended.
                model[list].insert(pos < 0 ? model[list].begin() : std::next(At(list, pos)), i);
                break;
            default:
                ASSERT_EQ((counted ? TARN_list_count_join_p : TARN_list_join_p)(h, Node(i), pos_node), Node(i));
                model[list].insert(At(list, pos), i);
        }
        where[i] = list;
    }

    // Takes node i, which must be on a list, off it or moves it. Moves update the model and return
    // early; only deletions reach the shared code at the end.
    void Unlink(int i, std::mt19937 &rng) {
        const int list = where[i];
        if (IsCounted(list)) {
            if (rng() % 2) TARN_list_count_del(heads[list], Node(i));
            else {
                const bool tail = rng() % 2;
                (tail ? TARN_list_count_move_tail : TARN_list_count_move)(heads[list], Node(i));
                // Erased before it is pushed again, so the model never holds i twice. where[i]
                // stays, as a counted move ends in the same list.
                model[list].erase(At(list, i));
                tail ? model[list].push_back(i) : model[list].push_front(i);
                return;
            }
        } else if (rng() % 2) {
            TARN_list_del(rng() % 2 ? nullptr : heads[list], Node(i));
        } else { // plain moves between the plain list and the bare-headed ring, or within one
            // May equal list, in which case the move only reorders it.
            const int to = rng() % 2 ? kPlain : kBare;
            const bool tail = rng() % 2;
            (tail ? TARN_list_move_tail : TARN_list_move)(heads[to], Node(i));
            model[list].erase(At(list, i));
            tail ? model[to].push_back(i) : model[to].push_front(i);
            where[i] = to;
            return;
        }
        model[list].erase(At(list, i));
        where[i] = -1;
        EXPECT_EQ(Node(i)->next, nullptr);
        EXPECT_EQ(Node(i)->prev, nullptr);
    }

    void ExpectMatchesModel(int step) {
        for (int list = 0; list < kLists; ++list) {
            std::string want;
            for (int i : model[list]) want += recs[i].name;
            // Fatal, so a list with broken links is not examined further.
            ASSERT_EQ(Shape(heads[list]), want) << "list " << list << " after step " << step;
            EXPECT_EQ(TARN_list_is_empty(heads[list]), model[list].empty() ? 1 : 0);
        }
        // Kept apart from the loop above because the bare ring has no count to read.
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(TARN_list_count_get_count(&counted[c]), static_cast<int64_t>(model[c].size())) << step;
            EXPECT_EQ(TARN_list_count_is_empty(&counted[c]), model[c].empty() ? 1 : 0);
        }
        EXPECT_EQ(TARN_list_get_count(&plain), 42); // plain operations never write it
    }

    TARN_list_head counted[2];
    TARN_list_head plain;
    TARN_list_node bare;
    TARN_list_head *heads[kLists] = {&counted[0], &counted[1], &plain, reinterpret_cast<TARN_list_head *>(&bare)};
    std::list<int> model[kLists];
    // The list each node is on, or -1 for none; it must agree with model, since Unlink picks the
    // list from it.
    int where[kNodes] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    Rec recs[kNodes];
};

TEST_F(ListModel, RandomOperationsKeepLinksAndCounts) {
    // A fixed seed, with plain modulo instead of library distributions, makes every run repeat the
    // same sequence.
    std::mt19937 rng(20150529);
    for (int step = 0; step < 20000; ++step) {
        const int i = static_cast<int>(rng() % kNodes);
        if (where[i] < 0) Link(static_cast<int>(rng() % kLists), i, rng);
        else Unlink(i, rng);
        ExpectMatchesModel(step);
        // An ASSERT in a helper leaves only that helper, so the loop has to stop itself; going on
        // over damaged links could walk forever.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

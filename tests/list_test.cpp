// Plain and counted intrusive lists: link shapes, counts and the head-as-node rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TARN_list.h"

namespace {

struct Rec {
    TARN_list_node node;
    char name;
};

// Front-to-back names, checking the back links on the way.
std::string Shape(TARN_list_head *head) {
    std::string out;
    auto *h = reinterpret_cast<TARN_list_node *>(head);
    for (TARN_list_node *n = head->next; n != h; n = n->next) {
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
    other.count = 0;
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
    auto *head = reinterpret_cast<TARN_list_head *>(&anchor);
    TARN_list_init_head(head);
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

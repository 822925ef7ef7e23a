/**
 * @file TARN_list.h
 * @brief Circular, doubly linked, intrusive lists, plain and counted.
 *
 * The caller embeds a TARN_list_node in its own record and owns every node and
 * head; the functions never allocate, copy, free, lock or check anything and run
 * in constant time. A list is a ring through its head: following next from the
 * head visits the nodes front to back and returns to the head.
 *
 * Plain functions (TARN_list_*) never touch head->count; counted functions
 * (TARN_list_count_*) keep it equal to the number of nodes. A plain list may be
 * headed by a bare TARN_list_node cast to TARN_list_head *, as long as its count
 * is never asked for. No function is thread-safe: callers serialise all access
 * to one list.
 */
#ifndef TARN_LIST_H
#define TARN_LIST_H

#include <stdint.h>

#include "TARN_version.h"

#ifndef TARN_EXPORT
#define TARN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A link pair embedded in the caller's record. */
typedef struct TARN_list_node {
    struct TARN_list_node *next; /**< following node; the head after the last node */
    struct TARN_list_node *prev; /**< preceding node; the head before the first node */
} TARN_list_node;

/** A list head: the two links of a node followed by the node count. */
typedef struct TARN_list_head {
    TARN_list_node *next; /**< front; the head itself when empty */
    TARN_list_node *prev; /**< back; the head itself when empty */
    int64_t count;        /**< counted lists: number of nodes; plain lists: never written */
} TARN_list_head;

TARN_EXPORT extern const int TARN_LIST_VERSION_INT; /**< Date of the lists' interface, 20150529. */
/** Text "TARN_list_version_VERSION_20150529": the name of the variable itself. */
TARN_EXPORT extern const char *TARN_list_version_VERSION_20150529;

/** Make head an empty list (next = prev = head). count is left as it is. */
TARN_EXPORT void TARN_list_init_head(TARN_list_head *head) TARN_NOEXCEPT;
/** Return head->count, which no plain operation writes. */
TARN_EXPORT int64_t TARN_list_get_count(TARN_list_head *head) TARN_NOEXCEPT;
/** @{ */
/** Link node in at the front / at the back of head. */
TARN_EXPORT void TARN_list_add(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_add_tail(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
/** @} */
/** Unlink node from its neighbours and null its links; head is not consulted.
 * node must be linked: its links are followed without checking. */
TARN_EXPORT void TARN_list_del(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
/** @{ */
/** Unlink node from wherever it is, then link it at the front / back of head. */
TARN_EXPORT void TARN_list_move(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_move_tail(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
/** @} */
/** @{ */
/** Link node right after pos (join_n) or right before pos (join_p); the two node
 * arguments stand in their final list order. Both return node. */
TARN_EXPORT TARN_list_node *TARN_list_join_n(TARN_list_head *head, TARN_list_node *pos,
                                             TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT TARN_list_node *TARN_list_join_p(TARN_list_head *head, TARN_list_node *node,
                                             TARN_list_node *pos) TARN_NOEXCEPT;
/** @} */
/** 1 when both links of head point to head itself, otherwise 0. */
TARN_EXPORT int TARN_list_is_empty(TARN_list_head *head) TARN_NOEXCEPT;

/** @{ */
/** Counted flavour: the same link effects, keeping head->count.
 * init_head sets count to 0; add, add_tail, join_n and join_p add 1 to count of
 * head (for the joins, head must be the list pos is in); del subtracts 1 (node
 * must be in head's list). The two moves leave every count unchanged: they move
 * a node within one counted list; moving between counted lists is del + add.
 * is_empty looks only at the links, never at count. */
TARN_EXPORT void TARN_list_count_init_head(TARN_list_head *head) TARN_NOEXCEPT;
TARN_EXPORT int64_t TARN_list_count_get_count(TARN_list_head *head) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_count_add(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_count_add_tail(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_count_del(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_count_move(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT void TARN_list_count_move_tail(TARN_list_head *head, TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT TARN_list_node *TARN_list_count_join_n(TARN_list_head *head, TARN_list_node *pos,
                                                   TARN_list_node *node) TARN_NOEXCEPT;
TARN_EXPORT TARN_list_node *TARN_list_count_join_p(TARN_list_head *head, TARN_list_node *node,
                                                   TARN_list_node *pos) TARN_NOEXCEPT;
TARN_EXPORT int TARN_list_count_is_empty(TARN_list_head *head) TARN_NOEXCEPT;
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TARN_LIST_H */

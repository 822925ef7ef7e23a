/* Intrusive counted list: embed a node, keep records in order, walk them. */
#include <stddef.h>
#include <stdio.h>

#include "TARN_list.h"
#include "examples.h"

struct task {
    TARN_list_node link; /* first member, so a node pointer is the record pointer */
    int id;
};

int example_list(void) {
    struct task tasks[3] = {{{NULL, NULL}, 1}, {{NULL, NULL}, 2}, {{NULL, NULL}, 3}};
    TARN_list_head queue;
    TARN_list_node *n;
    int i;

    TARN_list_count_init_head(&queue);
    for (i = 0; i < 3; i++) TARN_list_count_add_tail(&queue, &tasks[i].link);
    TARN_list_count_move_tail(&queue, &tasks[0].link); /* task 1 goes to the back */
    printf("list: %lld tasks, front to back:", (long long)TARN_list_count_get_count(&queue));
    for (n = queue.next; n != (TARN_list_node *)&queue; n = n->next) printf(" %d", ((struct task *)n)->id);
    printf("\n");
    TARN_list_count_del(&queue, &tasks[1].link);
    return TARN_list_count_get_count(&queue) == 2 ? 0 : 1;
}

/* Runs the walk-through of each container family in turn. */
#include <stdio.h>

#include "examples.h"

int main(void) {
    int failed = 0;
    failed |= example_list();
    failed |= example_htable();
    failed |= example_lqueue();
    failed |= example_ring_queue();
    puts(failed ? "example: FAILED" : "example: all walk-throughs done");
    return failed;
}

/* Each walk-through prints what it does and returns 0 when everything behaved. */
#ifndef TARN_EXAMPLES_H
#define TARN_EXAMPLES_H
int example_list(void);
int example_htable(void);
int example_lqueue(void);
int example_ring_queue(void);
#endif

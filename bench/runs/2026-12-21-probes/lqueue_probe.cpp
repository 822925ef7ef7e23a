// The list queue, thread-safe, capacity 1024 (or LIMIT; 0: none): one producer
// (join_tail) and one consumer (get_head) on two given CPUs, 8-byte elements;
// Melem/s per run.
//   g++ -O3 -DNDEBUG -std=c++20 -Iinclude lqueue_probe.cpp -Lbuild -lTARN_htable -lpthread
//   ./a.out CPU0 CPU1 RUNS ELEMENTS [LIMIT]
#include "TARN_lqueue.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <pthread.h>
#include <immintrin.h>
static void pin(int c){cpu_set_t s;CPU_ZERO(&s);CPU_SET(c,&s);pthread_setaffinity_np(pthread_self(),sizeof s,&s);}
int main(int argc,char**argv){
  int c0=atoi(argv[1]),c1=atoi(argv[2]); int reps=atoi(argv[3]); uint64_t N=atoll(argv[4]);
  for(int r=0;r<reps;r++){
    TARN_lqueue_handle*q=TARN_lqueue_create(1,argc>5?atoll(argv[5]):1024);
    std::atomic<int> go{0};
    std::thread p([&]{pin(c1); go++; while(go<2)_mm_pause(); for(uint64_t i=0;i<N;i++){ while(TARN_lqueue_join_tail(q,&i,8)!=0){} }});
    pin(c0); while(go<1)_mm_pause(); auto t0=std::chrono::steady_clock::now(); go++;
    for(uint64_t i=0;i<N;i++){ uint64_t e; for(;;){int64_t l=8; if(TARN_lqueue_get_head(q,&e,&l)==0)break;} if(e!=i)abort(); }
    auto t1=std::chrono::steady_clock::now(); p.join();
    printf("%d,%d: %.1f M/s\n",c0,c1,N/std::chrono::duration<double>(t1-t0).count()/1e6);
    TARN_lqueue_destroy(q,nullptr,nullptr);
  }
}

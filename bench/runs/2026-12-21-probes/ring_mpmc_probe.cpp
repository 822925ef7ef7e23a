// The thread-safe ring, capacity 1024, blocking join/get of 64-byte elements with
// PAIRS producers and PAIRS consumers (FIXED 1: fixed-size slots); Melem/s per run.
//   g++ -O3 -DNDEBUG -std=c++20 -Iinclude ring_mpmc_probe.cpp -Lbuild -lTARN_htable -lpthread
//   ./a.out PAIRS FIXED RUNS ELEMENTS [FIRST_CPU]
#include "TARN_ring_queue.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <pthread.h>
#include <immintrin.h>
static void pin(int c){cpu_set_t s;CPU_ZERO(&s);CPU_SET(c,&s);pthread_setaffinity_np(pthread_self(),sizeof s,&s);}
int main(int argc,char**argv){
  int pairs=atoi(argv[1]); int fixed=atoi(argv[2]); int reps=atoi(argv[3]); uint64_t N=atoll(argv[4]); int first=argc>5?atoi(argv[5]):0;
  for(int r=0;r<reps;r++){
    TARN_ring_queue_head*q=TARN_ring_queue_born(); int one=1,z=0,cap=1024,sz=fixed?64:0;
    TARN_ring_queue_set_opt(q,RQO_THREAD_SAFE,&one,4);TARN_ring_queue_set_opt(q,RQO_MULTI_THREAD_LOCK_FREE,&z,4);
    TARN_ring_queue_set_opt(q,RQO_MAX_ELEMENT_NUM,&cap,4);TARN_ring_queue_set_opt(q,RQO_FIXED_ELEMENT_SIZE,&sz,4); if(TARN_ring_queue_mature(q))abort();
    std::atomic<int> go{0}; std::vector<std::thread> th; uint64_t per=N/pairs;
    auto t0=std::chrono::steady_clock::now();
    for(int p=0;p<pairs;p++){
      th.emplace_back([&,p]{pin(first+2*p); char e[64]; memset(e,1,64); for(uint64_t i=0;i<per;i++){ memcpy(e,&i,8); while(TARN_ring_queue_join(q,e,64)!=0){} }});
      th.emplace_back([&,p]{pin(first+2*p+1); char e[64]; for(uint64_t i=0;i<per;i++){ for(;;){int l=64; if(TARN_ring_queue_get(q,e,&l)==0)break;} }});
    }
    for(auto&t:th)t.join();
    auto t1=std::chrono::steady_clock::now();
    printf("%s %d+%d: %.2f M/s\n",fixed?"fixed":"var",pairs,pairs,N/std::chrono::duration<double>(t1-t0).count()/1e6);
    TARN_ring_queue_destroy(q,nullptr,nullptr);
  }
}

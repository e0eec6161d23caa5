/* One of the small libraries the frame benchmark fills a process with, as a 3D host's process
   holds hundreds: one function, which nothing calls. */
int orvend_bench_filler(void);
int orvend_bench_filler(void) { return 1; }

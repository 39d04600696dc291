// The exact peak of a process's resident set, for bench/run_e2e.sh.
//
// Loaded with LD_PRELOAD into the program measured. The kernel's high-water
// mark (VmHWM, ru_maxrss) is taken from per-CPU counters whose sum is only
// approximate, and /proc/<pid>/smaps_rollup, which walks the page tables, is
// exact but only as often as somebody reads it. A process's resident set
// grows only as pages are touched and shrinks only when memory is unmapped,
// so its exact peak is the largest of the readings taken just before each
// unmapping and at the end. This library reads smaps_rollup every 250 us
// from a thread of its own, before each munmap, madvise and mremap the
// program calls through the C library, and at exit, and writes the largest
// Rss (KB) to the file named by RSS_PEAK_OUT. The C library also unmaps
// memory of its own: in free and realloc (a large block mapped on its own,
// the top of its heap trimmed), so this reads before a block of 32 KiB or
// more is freed or moved, and when a thread ends (the pages of its stack),
// so this reads as each thread's function returns. What it can miss is a
// spike shorter than the interval that ends in the trim after a smaller
// block, or in a thread's end by pthread_exit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static long peak_kb;
static int written;

static void sample(void) {
  char buf[4096];
  const int fd = open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  const char* rss = strstr(buf, "\nRss:");
  if (rss == NULL) return;
  const long kb = atol(rss + 5);
  long seen = __atomic_load_n(&peak_kb, __ATOMIC_RELAXED);
  while (kb > seen && !__atomic_compare_exchange_n(&peak_kb, &seen, kb, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

static void write_peak(void) {
  if (__atomic_exchange_n(&written, 1, __ATOMIC_ACQ_REL)) return;
  sample();
  const char* out = getenv("RSS_PEAK_OUT");
  if (out == NULL) return;
  FILE* f = fopen(out, "w");
  if (f == NULL) return;
  fprintf(f, "%ld\n", __atomic_load_n(&peak_kb, __ATOMIC_RELAXED));
  fclose(f);
}

static void* sampler(void* arg) {
  (void)arg;
  const struct timespec interval = {0, 250 * 1000};
  for (;;) {
    sample();
    nanosleep(&interval, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  // Only the program measured: not the processes it starts.
  unsetenv("LD_PRELOAD");
  pthread_t t;
  if (pthread_create(&t, NULL, sampler, NULL) == 0) pthread_detach(t);
}

__attribute__((destructor)) static void finish(void) {
  write_peak();
}

int munmap(void* addr, size_t len) {
  static int (*next)(void*, size_t);
  if (next == NULL) next = (int (*)(void*, size_t))dlsym(RTLD_NEXT, "munmap");
  sample();
  return next(addr, len);
}

int madvise(void* addr, size_t len, int advice) {
  static int (*next)(void*, size_t, int);
  if (next == NULL) next = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
  sample();
  return next(addr, len, advice);
}

void* mremap(void* old, size_t old_len, size_t new_len, int flags, ...) {
  static void* (*next)(void*, size_t, size_t, int, void*);
  if (next == NULL) next = (void* (*)(void*, size_t, size_t, int, void*))dlsym(RTLD_NEXT, "mremap");
  va_list ap;
  va_start(ap, flags);
  void* fixed = (flags & MREMAP_FIXED) ? va_arg(ap, void*) : NULL;
  va_end(ap);
  sample();
  return next(old, old_len, new_len, flags, fixed);
}

// The allocator's own entry points, which dlsym itself may call.
extern void __libc_free(void*);
extern void* __libc_realloc(void*, size_t);

void free(void* p) {
  if (p != NULL && malloc_usable_size(p) >= (32 << 10)) sample();
  __libc_free(p);
}

void* realloc(void* p, size_t n) {
  if (p != NULL && malloc_usable_size(p) >= (32 << 10)) sample();
  return __libc_realloc(p, n);
}

// Each thread's function, then a reading while its stack is still there.
struct start {
  void* (*fn)(void*);
  void* arg;
};

static void* run_thread(void* p) {
  struct start s = *(struct start*)p;
  __libc_free(p);
  void* result = s.fn(s.arg);
  sample();
  return result;
}

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (next == NULL)
    next = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  if (fn == sampler) return next(t, attr, fn, arg);
  struct start* s = malloc(sizeof *s);
  if (s == NULL) return next(t, attr, fn, arg);
  s->fn = fn;
  s->arg = arg;
  const int rc = next(t, attr, run_thread, s);
  if (rc != 0) __libc_free(s);
  return rc;
}

void _exit(int status) {
  static void (*next)(int);
  if (next == NULL) next = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
  write_peak();
  next(status);
  for (;;) {
  }
}

/* A wall clock that a test can step while the real service runs: loaded with LD_PRELOAD, it
 * answers clock_gettime (CLOCK_REALTIME and its coarse form), gettimeofday and time with the
 * true wall clock plus an offset in seconds, read from the file QUARN_CLOCK_OFFSET_FILE names
 * (one signed integer, e.g. "31622400"; a missing or unreadable file is an offset of 0). The
 * file is read again at most every 20 ms of the monotonic clock, which is never shifted, so
 * the service sees a step within that time. Without QUARN_CLOCK_OFFSET_FILE it changes nothing.
 *
 * Hand-written: libfaketime cannot start the service with jemalloc (its set-up allocates
 * before the allocator is ready). This one allocates nothing and looks up no symbol: it asks
 * the kernel through syscall(2) and reads the file with open/read/close. Linux only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static atomic_llong g_offset = 0;   /* seconds */
static atomic_llong g_readAt = -1;  /* monotonic nanoseconds of the last read, -1 before the first */

static int RealClock(clockid_t id, struct timespec* ts) { return (int)syscall(SYS_clock_gettime, id, ts); }

static long long Offset(void) {
    const char* file = getenv("QUARN_CLOCK_OFFSET_FILE");
    if (!file || !*file) return 0;
    struct timespec now;
    if (RealClock(CLOCK_MONOTONIC, &now) != 0) return atomic_load(&g_offset);
    const long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    const long long last = atomic_load(&g_readAt);
    if (last >= 0 && ns - last < 20000000LL) return atomic_load(&g_offset);
    atomic_store(&g_readAt, ns);
    long long value = 0;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        int negative = 0;
        ssize_t i = 0;
        if (n > 0 && (text[0] == '-' || text[0] == '+')) negative = text[i++] == '-';
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
        if (negative) value = -value;
    }
    atomic_store(&g_offset, value);
    return value;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int rc = RealClock(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += Offset();
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0 && tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

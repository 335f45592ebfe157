/* A SQLite file layer that kills its own process at a chosen moment of a commit spanning two
 * database files, so that the tests can crash the real service exactly there and look at
 * what a restart makes of the files. Loaded into the service with LD_PRELOAD; does nothing
 * unless QUARN_FAULT_AT names the moment:
 *
 *   super-journal-written   the super-journal is written and synced; no journal names it yet
 *   database-written        before the first write to a database file after that (the journals
 *                           name the super-journal; the licence database is written first)
 *   history-written         after the first write to the change history file (the licence
 *                           database is written, the history file partly)
 *   super-journal-deleted   the super-journal is deleted (the commit point), the journals not yet
 *
 * The process ends with SIGKILL, as a kill -9 would end it. Only the first commit that makes a
 * super-journal is affected.
 *
 * Hand-written: SQLite has no fault-injecting file layer of its own outside its test harness,
 * and Debian packages none. It wraps the default file layer and passes every call through. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

enum { Off, SuperWritten, DatabaseWritten, HistoryWritten, SuperDeleted };

static int g_at = Off;
static int g_superSynced = 0; /* the super-journal of the first multi-file commit is on disk */
static int g_done = 0;        /* the moment has passed without the process being killed */
static sqlite3_vfs* g_real = NULL;
static sqlite3_vfs g_vfs;

typedef struct {
    sqlite3_file base;
    int kind; /* 0 other, 1 database, 2 history database, 3 super-journal */
    sqlite3_file real[]; /* the wrapped file, szOsFile bytes */
} TFile;

static void Die(void) {
    raise(SIGKILL);
    abort();
}

#define REAL(f) (((TFile*)(f))->real)

static int Close(sqlite3_file* f) { return REAL(f)->pMethods ? REAL(f)->pMethods->xClose(REAL(f)) : SQLITE_OK; }
static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return REAL(f)->pMethods->xRead(REAL(f), p, n, o); }

static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    const int kind = ((TFile*)f)->kind;
    if (g_superSynced && !g_done && g_at == DatabaseWritten && kind >= 1 && kind <= 2) Die();
    const int rc = REAL(f)->pMethods->xWrite(REAL(f), p, n, o);
    if (g_superSynced && !g_done && g_at == HistoryWritten && kind == 2) Die();
    return rc;
}

static int Truncate(sqlite3_file* f, sqlite3_int64 s) { return REAL(f)->pMethods->xTruncate(REAL(f), s); }

static int Sync(sqlite3_file* f, int flags) {
    const int rc = REAL(f)->pMethods->xSync(REAL(f), flags);
    if (((TFile*)f)->kind == 3 && !g_done && rc == SQLITE_OK) {
        g_superSynced = 1;
        if (g_at == SuperWritten) Die();
    }
    return rc;
}

static int FileSize(sqlite3_file* f, sqlite3_int64* s) { return REAL(f)->pMethods->xFileSize(REAL(f), s); }
static int Lock(sqlite3_file* f, int l) { return REAL(f)->pMethods->xLock(REAL(f), l); }
static int Unlock(sqlite3_file* f, int l) { return REAL(f)->pMethods->xUnlock(REAL(f), l); }
static int CheckReservedLock(sqlite3_file* f, int* r) { return REAL(f)->pMethods->xCheckReservedLock(REAL(f), r); }
static int FileControl(sqlite3_file* f, int op, void* a) { return REAL(f)->pMethods->xFileControl(REAL(f), op, a); }
static int SectorSize(sqlite3_file* f) { return REAL(f)->pMethods->xSectorSize(REAL(f)); }
static int DeviceCharacteristics(sqlite3_file* f) { return REAL(f)->pMethods->xDeviceCharacteristics(REAL(f)); }
static int ShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return REAL(f)->pMethods->xShmMap(REAL(f), i, s, e, p);
}
static int ShmLock(sqlite3_file* f, int o, int n, int fl) { return REAL(f)->pMethods->xShmLock(REAL(f), o, n, fl); }
static void ShmBarrier(sqlite3_file* f) { REAL(f)->pMethods->xShmBarrier(REAL(f)); }
static int ShmUnmap(sqlite3_file* f, int d) { return REAL(f)->pMethods->xShmUnmap(REAL(f), d); }
static int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return REAL(f)->pMethods->xFetch(REAL(f), o, n, p); }
static int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return REAL(f)->pMethods->xUnfetch(REAL(f), o, p); }

static const sqlite3_io_methods g_methods = {
    3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
    SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch};

static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    (void)vfs;
    TFile* f = (TFile*)file;
    memset(f, 0, sizeof *f);
    const int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    if (flags & SQLITE_OPEN_SUPER_JOURNAL)
        f->kind = 3;
    else if ((flags & SQLITE_OPEN_MAIN_DB) && name && strstr(name, ".history"))
        f->kind = 2;
    else if (flags & SQLITE_OPEN_MAIN_DB)
        f->kind = 1;
    f->base.pMethods = &g_methods;
    return SQLITE_OK;
}

static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    (void)vfs;
    const int rc = g_real->xDelete(g_real, name, syncDir);
    if (g_superSynced && !g_done && name && strstr(name, "-mj")) {
        if (g_at == SuperDeleted) Die();
        g_done = 1; /* the first multi-file commit is through */
    }
    return rc;
}

static int Access(sqlite3_vfs* v, const char* n, int fl, int* r) { (void)v; return g_real->xAccess(g_real, n, fl, r); }
static int FullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
    (void)v;
    return g_real->xFullPathname(g_real, n, size, out);
}
static void* DlOpen(sqlite3_vfs* v, const char* n) { (void)v; return g_real->xDlOpen(g_real, n); }
static void DlError(sqlite3_vfs* v, int n, char* m) { (void)v; g_real->xDlError(g_real, n, m); }
static void (*DlSym(sqlite3_vfs* v, void* h, const char* s))(void) { (void)v; return g_real->xDlSym(g_real, h, s); }
static void DlClose(sqlite3_vfs* v, void* h) { (void)v; g_real->xDlClose(g_real, h); }
static int Randomness(sqlite3_vfs* v, int n, char* out) { (void)v; return g_real->xRandomness(g_real, n, out); }
static int Sleep(sqlite3_vfs* v, int us) { (void)v; return g_real->xSleep(g_real, us); }
static int CurrentTime(sqlite3_vfs* v, double* t) { (void)v; return g_real->xCurrentTime(g_real, t); }
static int GetLastError(sqlite3_vfs* v, int n, char* m) { (void)v; return g_real->xGetLastError(g_real, n, m); }
static int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { (void)v; return g_real->xCurrentTimeInt64(g_real, t); }

__attribute__((constructor)) static void Install(void) {
    const char* at = getenv("QUARN_FAULT_AT");
    if (!at) return;
    if (strcmp(at, "super-journal-written") == 0) g_at = SuperWritten;
    else if (strcmp(at, "database-written") == 0) g_at = DatabaseWritten;
    else if (strcmp(at, "history-written") == 0) g_at = HistoryWritten;
    else if (strcmp(at, "super-journal-deleted") == 0) g_at = SuperDeleted;
    else return;
    g_real = sqlite3_vfs_find(NULL);
    if (!g_real) return;
    g_vfs = *g_real;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = (int)sizeof(TFile) + g_real->szOsFile;
    g_vfs.zName = "quarn-fault";
    g_vfs.pAppData = NULL;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&g_vfs, 1);
}

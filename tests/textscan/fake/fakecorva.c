/* A stand-in libcorva whose next ScanBuffer result a test sets, to drive the
 * binding's handling of statuses and malformed results that the real library
 * never produces. Same entry points as the real one, plus Fake* controls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define API __attribute__((visibility("default")))

static int g_status;
static unsigned char g_records[1024];
static int g_nbytes, g_used;
static const char* g_error; /* NULL: GetLastErrorStr returns NULL */
static int g_newfile, g_cfree, g_settings;
static char g_lastSettings[512];

static char* dup(const char* s) {
    size_t n = strlen(s) + 1;
    char* p = malloc(n);
    if (p) memcpy(p, s, n);
    return p;
}

/* The next ScanBuffer returns `status`, writes `nbytes` record bytes and
 * reports `used` bytes (a test may make the two differ). */
API void FakeSet(int status, const void* records, int nbytes, int used, const char* error) {
    g_status = status;
    g_nbytes = nbytes < (int)sizeof g_records ? nbytes : (int)sizeof g_records;
    if (g_nbytes > 0) memcpy(g_records, records, g_nbytes);
    g_used = used;
    g_error = error;
}

API int FakeCount(const char* what) {
    if (!strcmp(what, "NewFile")) return g_newfile;
    if (!strcmp(what, "CFree")) return g_cfree;
    if (!strcmp(what, "ScanSettings")) return g_settings;
    return -1;
}

API const char* FakeLastSettings(void) { return g_lastSettings; }

API char* LibraryVersionStr(void) { return dup("fake 0.1"); }
API void CFree(void* p) {
    ++g_cfree;
    free(p);
}
API char* GetLastErrorStr(void) { return g_error ? dup(g_error) : NULL; }
API int ScanSettings(const char* custom, const char* prop, const char* ignore, int overscan,
                     int overscan_custom) {
    ++g_settings;
    strncpy(g_lastSettings, custom, 100);
    g_lastSettings[100] = 0;
    size_t n = strlen(g_lastSettings);
    /* custom|prop|ignore|overscan|overscan_custom, for the test to compare */
    snprintf(g_lastSettings + n, sizeof g_lastSettings - n, "|%.100s|%.100s|%d|%d", prop, ignore,
             overscan, overscan_custom);
    return 0;
}
API int NewFile(void) { return ++g_newfile, 0; }
API int ScanBuffer(const void* data, int length, void* result, int* result_size) {
    (void)data;
    (void)length;
    if (g_nbytes > 0 && g_nbytes <= *result_size) memcpy(result, g_records, g_nbytes);
    *result_size = g_used;
    return g_status;
}
API char* FileTypeNames(void) {
    return dup("{\"0\": \"application/octet-stream\", \"7\": \"text/plain\"}");
}
API int FileTypeFromBuffer(const void* data, int length) {
    (void)data;
    return length > 0 ? 7 : 0;
}

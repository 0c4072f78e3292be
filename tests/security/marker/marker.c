/* A library that says so when it is loaded: its constructor appends a line
 * to the file named by TVX_MARKER_FILE. Built under the scanning library's
 * file name, so that any road that loads it from a folder it names shows. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Loaded(void) {
    const char* path = getenv("TVX_MARKER_FILE");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "loaded in process %ld\n", (long)getpid());
    fclose(f);
}

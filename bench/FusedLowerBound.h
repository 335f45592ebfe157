/* The fused lower bound of a read call (FusedLowerBound.c). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path as a call does, runs sql (binding parameter to ?1 when not NULL), and returns the
 * length of the transfer text it makes, which *text then holds (free() it); 0 on failure. */
size_t FusedLowerBoundRead(const char* path, const char* sql, const char* parameter, char** text);

#ifdef __cplusplus
}
#endif

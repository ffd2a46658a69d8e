/* The remote-write encoder: a WriteRequest packed as protobuf and compressed
 * with snappy (block format). It lives in a shared object of its own, with
 * the protobuf and snappy libraries it needs, and the agent loads it only
 * when remote write is configured. A plain C interface, so the loader binds
 * it by name. */
#ifndef VIGIL_REMOTE_CODEC_H
#define VIGIL_REMOTE_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VNRW_ABI_VERSION 1

typedef struct {
  const char* name; /* NUL-terminated UTF-8 */
  const char* value;
} vnrw_label;

typedef struct {
  double value;
  int64_t timestamp_ms;
} vnrw_sample;

typedef struct {
  const vnrw_label* labels; /* sorted by name */
  size_t n_labels;
  const vnrw_sample* samples; /* in time order */
  size_t n_samples;
} vnrw_series;

/* The interface version this object implements (VNRW_ABI_VERSION). */
int vnrw_abi_version(void);

/* Encodes the series into a buffer from malloc (*out, *out_len). Returns 0,
 * or -1 when memory ran out or snappy refused (nothing to free then). */
int vnrw_encode(const vnrw_series* series, size_t n_series, char** out, size_t* out_len);

/* Frees a buffer vnrw_encode made. */
void vnrw_free(char* buffer);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Builds a protobuf write request over the caller's series, packs it and compresses it with snappy
 * into a buffer the caller later returns through vnrw_free. A first pass counts labels and
 * samples, so each array is allocated once at full size and the pointers between them stay valid.
 * One exit releases the working memory on success and failure alike.
 */
#include "remote/codec/codec.h"

#include <snappy-c.h>
#include <stdlib.h>

#include "remote_write.pb-c.h"

/* A function, so the loader can compare the version compiled into the library with its own macro. */
int vnrw_abi_version(void) { return VNRW_ABI_VERSION; }

/* The message points at the caller's labels and samples; only the pointer
 * arrays and the small message structs are ours. */
int vnrw_encode(const vnrw_series* series, size_t n_series, char** out, size_t* out_len) {
  size_t n_labels = 0, n_samples = 0;
  for (size_t i = 0; i < n_series; ++i) {
    n_labels += series[i].n_labels;
    n_samples += series[i].n_samples;
  }
  /* At least one element is requested, because calloc may return NULL for a size of zero, which
     would pass for lack of memory. */
  Vnrw__TimeSeries* ts = calloc(n_series ? n_series : 1, sizeof *ts);
  Vnrw__TimeSeries** ts_ptrs = calloc(n_series ? n_series : 1, sizeof *ts_ptrs);
  Vnrw__Label* labels = calloc(n_labels ? n_labels : 1, sizeof *labels);
  Vnrw__Label** label_ptrs = calloc(n_labels ? n_labels : 1, sizeof *label_ptrs);
  Vnrw__Sample* samples = calloc(n_samples ? n_samples : 1, sizeof *samples);
  Vnrw__Sample** sample_ptrs = calloc(n_samples ? n_samples : 1, sizeof *sample_ptrs);
  uint8_t* packed = NULL;
  char* compressed = NULL;
  int rc = -1;
  if (!ts || !ts_ptrs || !labels || !label_ptrs || !samples || !sample_ptrs) goto done;

  /* These run on across all series: after a first series with 2 labels, the second one's pointers
     start at label_ptrs[2]. */
  size_t li = 0, si = 0;
  for (size_t i = 0; i < n_series; ++i) {
    vnrw__time_series__init(&ts[i]);
    ts_ptrs[i] = &ts[i];
    ts[i].n_labels = series[i].n_labels;
    ts[i].labels = &label_ptrs[li];
    for (size_t j = 0; j < series[i].n_labels; ++j, ++li) {
      vnrw__label__init(&labels[li]);
      labels[li].name = (char*)series[i].labels[j].name;
      labels[li].value = (char*)series[i].labels[j].value;
      label_ptrs[li] = &labels[li];
    }
    ts[i].n_samples = series[i].n_samples;
    ts[i].samples = &sample_ptrs[si];
    for (size_t j = 0; j < series[i].n_samples; ++j, ++si) {
      vnrw__sample__init(&samples[si]);
      samples[si].value = series[i].samples[j].value;
      samples[si].timestamp = series[i].samples[j].timestamp_ms;
      sample_ptrs[si] = &samples[si];
    }
  }
  Vnrw__WriteRequest req;
  vnrw__write_request__init(&req);
  req.n_timeseries = n_series;
  req.timeseries = ts_ptrs;

  const size_t size = vnrw__write_request__get_packed_size(&req);
  packed = malloc(size ? size : 1);
  if (!packed) goto done;
  vnrw__write_request__pack(&req, packed);
  /* Goes in as the buffer's capacity and comes back as the compressed length. */
  size_t max = snappy_max_compressed_length(size);
  compressed = malloc(max ? max : 1);
  if (!compressed) goto done;
  if (snappy_compress((const char*)packed, size, compressed, &max) != SNAPPY_OK) goto done;
  *out = compressed;
  *out_len = max;
  /* The caller owns the buffer now; NULL turns the free below into a no-op. */
  compressed = NULL;
  rc = 0;

done:
  free(compressed);
  free(packed);
  free(sample_ptrs);
  free(samples);
  free(label_ptrs);
  free(labels);
  free(ts_ptrs);
  free(ts);
  return rc;
}

void vnrw_free(char* buffer) { free(buffer); }

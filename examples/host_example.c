/* A minimal host: describes the library and renders one JOC frame of a tone. */
#include <stdio.h>
#include <string.h>

#include "tavrine_core.h"

#define FRAME 1536

static float pcm[5 * FRAME];
static float output[16 * FRAME];
static double matrix[15 * 2 * 5 * 23];

int main(void) {
  uint8_t num_bands[15], n_dpoints[15], slope_idx[15], offset_ts[30];
  tavr_renderer renderer;
  int32_t result;
  int frame, n;
  float peak = 0.0f;
  /* A 382 Hz tone at 48 kHz from the recurrence y[n] = 2 cos(w) y[n-1] - y[n-2]. */
  const double two_cos_w = 1.9975010414;
  double previous = 0.0, current = 0.025;

  printf("%s\n", tavr_build_info());
  memset(num_bands, 1, sizeof num_bands);
  memset(n_dpoints, 1, sizeof n_dpoints);
  memset(slope_idx, 0, sizeof slope_idx);
  memset(offset_ts, 0, sizeof offset_ts);
  /* Object 0 is input channel 0 at unity gain. */
  matrix[0] = 1.0;

  renderer = tavr_renderer_create();
  if (renderer == NULL) {
    fprintf(stderr, "could not create the renderer\n");
    return 1;
  }
  for (frame = 0; frame < 3; ++frame) {
    for (n = 0; n < FRAME; ++n) {
      double next = two_cos_w * current - previous;
      previous = current;
      current = next;
      pcm[n] = (float)previous;
    }
    result = tavr_renderer_process(renderer, pcm, NULL, 1u, num_bands, n_dpoints, slope_idx,
                                   offset_ts, matrix, 1.0, 0.0625f, 1.0f, output);
    if (result != 0) {
      fprintf(stderr, "process failed: %s\n", tavr_renderer_last_error(renderer));
      tavr_renderer_destroy(renderer);
      return 1;
    }
  }
  for (n = 0; n < FRAME; ++n) {
    float v = output[1 * FRAME + n] < 0.0f ? -output[1 * FRAME + n] : output[1 * FRAME + n];
    if (v > peak) peak = v;
  }
  printf("joc: object 0 peak in frame 3 = %.4f (input peak 0.5)\n", (double)peak);

  result = tavr_renderer_process(renderer, NULL, NULL, 0u, num_bands, n_dpoints, slope_idx,
                                 offset_ts, matrix, 1.0, 0.0625f, 1.0f, output);
  printf("joc: a call without pcm returns %d: \"%s\"\n", (int)result,
         tavr_renderer_last_error(renderer));
  tavr_renderer_destroy(renderer);
  return 0;
}

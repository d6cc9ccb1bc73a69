// The JOC object renderer written plainly: one scalar loop per stage, in the
// order the design gives them, with ordinary arrays. It is the reference that
// the renderer's speed is measured against and a second implementation that
// its output is checked against; it shares nothing with the library but the
// public header's types. It trusts its arguments (the renderer checks them)
// and runs on the calling thread only.
#ifndef TAVR_BENCH_PLAIN_JOC_H
#define TAVR_BENCH_PLAIN_JOC_H

#include <array>
#include <cstdint>
#include <vector>

namespace tavr_plain {

class plain_joc_renderer {
 public:
  static constexpr int kFrameSamples = 1536;
  static constexpr int kInputChannels = 5;
  static constexpr int kObjects = 15;
  static constexpr int kBands = 64;
  static constexpr int kSlots = 24;
  static constexpr int kSlotSamples = 64;
  static constexpr int kWindowLength = 640;
  static constexpr int kInputDelay = 640;
  static constexpr int kLfeDelay = 1217;
  static constexpr int kMaxParameterBands = 23;
  static constexpr int kPhaseDelaySlots = 10;
  static constexpr int kBand0Taps = 21;

  plain_joc_renderer();

  // Silence in every history, as after create.
  void reset();

  // One frame, with the arguments of tavr_renderer_process (valid ones).
  void process(const float* pcm, const float* lfe, uint32_t object_mask, const uint8_t* num_bands,
               const uint8_t* n_dpoints, const uint8_t* slope_idx, const uint8_t* offset_ts,
               const double* matrix, double clipgain, float phase_new, float output_scale,
               float* output);

 private:
  struct complex {
    double re = 0.0;
    double im = 0.0;
  };
  // spectrum[band][slot]
  using spectrum = std::array<std::array<complex, kSlots>, kBands>;

  struct phase_shift_state {
    std::array<std::array<complex, kBands>, kPhaseDelaySlots> slot_delay{};
    std::array<complex, kBand0Taps - 1> band0_history{};
  };

  void fft(complex* x) const;
  void analyse_slot(int channel, const float* block, int slot);
  void synthesise_slot(const spectrum& y, int slot, int object, double* out);
  void run_input_stage(int channel, const float* pcm, float start_gain, float target_gain);
  void run_phase_shift(int channel);
  void run_lfe_path(const float* lfe, float output_scale, float* output);
  void build_object(int object, int bands, int points, int slope, int offset0, int offset1,
                    const double* object_matrix);

  // Constant tables.
  std::array<uint8_t, kBands> bit_reversal_{};
  std::array<complex, kBands / 2> twiddles_{};
  std::array<double, kBands> half_sine_{};
  std::array<double, kBands> half_cosine_{};
  std::array<double, kWindowLength + 1> prototype_{};
  std::array<double, kWindowLength> synthesis_window_{};
  std::array<std::vector<uint8_t>, kMaxParameterBands + 1> band_maps_{};
  // Interpolation positions t of each slot: one data point, and two (the
  // second half of the frame counts from slot 12).
  std::array<double, kSlots> one_point_ramp_{};
  std::array<double, kSlots> two_point_ramp_{};

  // Signal state.
  std::array<std::array<double, kWindowLength>, kInputChannels> analysis_samples_{};  // time order
  std::array<std::array<float, kInputDelay>, 3> input_delay_{};                        // time order
  float previous_gain_ = 0.0625f;
  std::array<phase_shift_state, 2> phase_shift_{};
  std::array<double, kLfeDelay> lfe_delay_{};
  std::vector<double> previous_coefficients_;  // [object][channel][band]
  std::array<std::array<std::array<double, 9>, kSlotSamples>, kObjects> synthesis_state_{};
  std::vector<spectrum> input_spectra_;
  spectrum object_spectrum_{};
};

}  // namespace tavr_plain

#endif

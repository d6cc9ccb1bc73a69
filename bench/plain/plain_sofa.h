// The SOFA binaural renderer written plainly: the configuration, the source
// update and the render pass as scalar loops in the order the design gives
// them, with ordinary arrays and vectors. It is the yardstick of the renderer's
// speed and a second implementation that its output is checked against; it
// shares nothing with the library but the public header's types. It trusts its
// arguments (the renderer checks them) and is configured fully before use.
#ifndef TAVR_BENCH_PLAIN_SOFA_H
#define TAVR_BENCH_PLAIN_SOFA_H

#include <array>
#include <cstdint>
#include <vector>

namespace tavr_plain {

class plain_sofa_renderer {
 public:
  static constexpr int kSources = 16;
  static constexpr int kEars = 2;
  static constexpr int kBlock = 64;
  static constexpr int kMaxBlocks = 8;
  static constexpr int kMaxFrames = kMaxBlocks * kBlock;
  static constexpr int kQmfBands = 64;
  static constexpr int kHybridBands = 77;
  static constexpr int kShTerms = 36;
  static constexpr int kLatency = 961;

  plain_sofa_renderer();

  // The configuration calls of the renderer, each followed by a full reset.
  void configure_kernels(const double* analysis_window, const double* hybrid_filter,
                         const int16_t* band_map_indices, const double* band_map_weights,
                         uint32_t band_map_count, const double* synthesis_matrix,
                         const double* synthesis_window);
  void configure_field(const double* hrtf_coefficients, const double* delay_coefficients,
                       const double* delay_limits, const double* band_frequencies,
                       double reference_distance);
  void configure_room(const double* room_size, const double* listener_position,
                      const double* wall_reflectance, double speed_of_sound,
                      const uint32_t* fdn_delays, const double* fdn_gains, double late_damping,
                      double late_gain, const uint32_t* diffuser_delays,
                      const double* diffuser_gains, int32_t image_sources, int32_t late_reverb);
  void reset();

  void set_source(int32_t source_index, const double* position, uint32_t distance_mode,
                  double gain, int32_t active, int32_t lfe, int32_t smooth);

  // frames: 64 to 512, a multiple of 64; input null is silence. Returns the
  // frames written after the dropped latency.
  int32_t process(const double* input, uint32_t frames, double output_gain, double* output);

 private:
  struct complex {
    double re = 0.0;
    double im = 0.0;
  };
  using ear_bands = std::array<complex, kHybridBands>;
  struct path {
    int32_t delay_blocks[kEars] = {0, 0};
    std::array<ear_bands, kEars> filters{};
  };
  struct source {
    std::vector<path> current_paths;
    std::vector<path> pending_paths;
    int32_t crossfade_position = 0;
    int32_t crossfade_blocks = 0;
    double send_gain = 0.0;
    double send_gain_start = 0.0;
    double send_gain_target = 0.0;
    int64_t send_ramp_position = 0;
    int64_t send_ramp_length = 0;
  };
  struct band_map_entry {
    int32_t source_band, source_part, target_band, target_part;
    double weight;
  };

  // Source update.
  std::array<double, kShTerms> sh_weights(double x, double y, double z) const;
  path build_path(const double* direction, double extra_delay, double gain) const;
  path build_lfe_path(double gain) const;
  std::vector<path> build_source_paths(const double* u, double dist, uint32_t mode, double g) const;

  // Render pass stages.
  void mix_send(const double* input, int frames);
  void run_late_reverb(int frames);
  void fft128(complex* x) const;
  void analyse(const double* input, int blocks);
  void split(int blocks);
  void render_path_list(int s, const std::vector<path>& list, double w, std::array<ear_bands, kEars>& acc) const;
  void render_source(int s, std::array<ear_bands, kEars>& acc);
  void map_bands(int blocks);
  void synthesise(int blocks);

  // Tables made at create.
  std::array<complex, 128> twiddles_{};
  std::array<uint8_t, 128> bit_reversal_{};
  std::array<complex, kQmfBands> pre_twiddle_{};
  std::array<complex, kQmfBands> post_twiddle_{};

  // Configuration.
  std::vector<double> analysis_window_ = std::vector<double>(640);
  std::vector<double> hybrid_filter_ = std::vector<double>(2496);
  std::vector<band_map_entry> band_map_;
  std::vector<double> synthesis_matrix_ = std::vector<double>(256 * 128);
  std::vector<double> synthesis_window_ = std::vector<double>(2560);
  std::vector<double> hrtf_coefficients_ = std::vector<double>(kShTerms * kEars * kHybridBands * 2);
  std::vector<double> delay_coefficients_ = std::vector<double>(kShTerms * kEars);
  double delay_limits_[4] = {};
  std::vector<double> band_frequencies_ = std::vector<double>(kHybridBands);
  double reference_distance_ = 1.0;
  int32_t extra_ring_blocks_ = 0;
  double room_size_[3] = {}, listener_position_[3] = {}, wall_reflectance_[6] = {};
  double speed_of_sound_ = 343.0;
  uint32_t fdn_delays_[4] = {1, 1, 1, 1};
  double fdn_gains_[4] = {};
  double late_damping_ = 0.0, late_gain_ = 0.0;
  uint32_t diffuser_delays_[2] = {1, 1};
  double diffuser_gains_[2] = {};
  bool image_sources_ = false, late_reverb_ = false;

  // Signal and source state.
  uint32_t latency_remaining_ = kLatency;
  uint64_t samples_processed_ = 0;
  uint64_t blocks_processed_ = 0;
  int32_t ring_slots_ = 256;
  int32_t ring_write_slot_ = 0;
  std::vector<std::vector<ear_bands>> rings_;  // [source][slot], one ear's width per slot
  std::array<source, kSources> sources_{};
  std::vector<double> analysis_history_;   // [channel][age 0..9][64]
  std::vector<complex> hybrid_history_;    // [channel][age 0..12][3]
  std::vector<complex> hybrid_delay_;      // [channel][age 0..5][61]
  std::vector<double> synthesis_history_;  // [ear][age 1..9][256]
  std::array<std::vector<double>, 4> fdn_lines_;
  uint32_t fdn_positions_[4] = {};
  double fdn_lowpass_[4] = {};
  std::array<std::vector<double>, 2> diffuser_lines_;
  uint32_t diffuser_positions_[2] = {};
  std::vector<double> alignment_line_ = std::vector<double>(2 * kLatency);
  uint32_t alignment_position_ = 0;

  // Per-call buffers, sized for the largest call.
  std::vector<double> send_ = std::vector<double>(kMaxFrames);
  std::vector<double> diffused_ = std::vector<double>(kMaxFrames);
  std::vector<double> late_ = std::vector<double>(2 * kMaxFrames);
  std::vector<std::array<complex, kQmfBands>> qmf_ = std::vector<std::array<complex, kQmfBands>>(kMaxBlocks * kSources);
  std::vector<ear_bands> hybrid_ = std::vector<ear_bands>(kMaxBlocks * kSources);
  std::vector<std::array<ear_bands, kEars>> accumulators_ = std::vector<std::array<ear_bands, kEars>>(kMaxBlocks);
  std::vector<std::array<complex, kQmfBands>> ear_qmf_ = std::vector<std::array<complex, kQmfBands>>(kMaxBlocks * kEars);
  std::vector<double> synthesis_out_ = std::vector<double>(kMaxBlocks * kEars * kBlock);
  const std::vector<double> zero_input_ = std::vector<double>(kMaxFrames * kSources, 0.0);
};

}  // namespace tavr_plain

#endif

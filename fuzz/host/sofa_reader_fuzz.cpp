// Feeds the SOFA reader arbitrary file contents (through a scratch file, as
// libmysofa reads files only by path). Refusals must be one-line host_errors
// that start with the file's path; a set that is read must hold what the fit
// relies on, and small ones are fitted.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/design/field_fit.h"
#include "host/host_error.h"
#include "host/design/kernel_design.h"
#include "host/formats/sofa_reader.h"

namespace {

// Sets up to this size are fitted as well; larger ones would slow the search.
constexpr long kFitLimit = 64 * 2 * 256;
// Files libmysofa does not finish reading are given up sooner than by default.
constexpr double kLoadTimeout = 2.0;

void check(bool holds) {
  if (!holds) std::abort();
}

// The input's file, removed when the fuzzer ends.
struct scratch_file {
  std::string path = "/tmp/sofa_reader_fuzz_" + std::to_string(getpid()) + ".sofa";
  ~scratch_file() { std::remove(path.c_str()); }
};

void check_set(const tavr::host::hrir_set& set) {
  check(set.count() >= tavr::host::kMinDirections && set.length > 0);
  check(set.sample_rate >= tavr::host::kMinSampleRate && set.sample_rate <= tavr::host::kMaxSampleRate);
  check(set.responses.size() == static_cast<std::size_t>(set.count()) * 2 * set.length);
  check(set.delays.size() == static_cast<std::size_t>(set.count()) * 2);
  for (const auto& d : set.directions) check(std::abs(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - 1.0) < 1e-9);
  for (double v : set.responses) check(std::isfinite(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const scratch_file scratch;
  const std::string& path = scratch.path;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    const tavr::host::hrir_set set = tavr::host::read_sofa(path, kLoadTimeout);
    check_set(set);
    if (static_cast<long>(set.responses.size()) <= kFitLimit) {
      static const tavr::host::kernel_set kernels = tavr::host::design_kernel_set();
      const tavr::host::hrtf_field field = tavr::host::fit_field(set, kernels);
      for (double c : field.hrtf_coefficients) check(std::isfinite(c));
      for (double c : field.delay_coefficients) check(std::isfinite(c));
    }
  } catch (const tavr::host::host_error& error) {
    const std::string message = error.what();
    check(message.rfind(path + ": ", 0) == 0 && message.find_first_of("\n\r") == std::string::npos);
  }
  return 0;
}

// libmysofa leaks part of what it has read when it refuses some files (the
// reader frees every set it is given; libmysofa runs in a child process,
// which leaves without the leak check, but the suppression stays for any
// direct use); the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmysofa.so\n"; }

// The two library queries.
#include "tavrine_core.h"

#if defined(__clang__)
#define TAVR_COMPILER_NAME "clang"
#elif defined(__GNUC__)
#define TAVR_COMPILER_NAME "gcc"
#else
#define TAVR_COMPILER_NAME "unknown"
#endif

#ifndef TAVR_CRT_LINKAGE
#define TAVR_CRT_LINKAGE "shared"
#endif

namespace {

constexpr int kAbiVersion = 1;
constexpr const char kBuildInfo[] = "tavrine-core abi=1 compiler=" TAVR_COMPILER_NAME
                                    " fft=fixed64 speaker=double binaural=double crt=" TAVR_CRT_LINKAGE;

}  // namespace

extern "C" int tavr_abi_version(void) { return kAbiVersion; }

extern "C" const char* tavr_build_info(void) { return kBuildInfo; }

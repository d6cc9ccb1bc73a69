// Which vector width the processor offers. The wide forms of a loop use no
// fused multiply-add, so they give the portable form's values exactly.
#pragma once

namespace tavr::sofa {

inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace tavr::sofa

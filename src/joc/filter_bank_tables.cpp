#include "joc/filter_bank_tables.h"

#include <cmath>

#include "joc/lane_vector.h"

namespace tavr::joc {
namespace {

constexpr int kHalfPrototype = 321;  // P[0] to P[320]; the rest mirrors them

// Single-precision values, widened to double when the window is built.
constexpr std::array<float, kHalfPrototype> kPrototypeFirstHalf = {
    0.0f,           0.00019903187f,  0.00024947626f,  0.00030217695f,
    0.000354846f,   0.0004058916f,   0.0004546408f,   0.000501268f,
    0.00054649584f, 0.0005912074f,   0.0006361178f,   0.00068160606f,
    0.0007277257f,  0.0007743418f,   0.00082129904f,  0.00086853636f,
    0.00091610715f, 0.0009641168f,   0.0010126305f,   0.0010616053f,
    0.0011108826f,  0.0011602369f,   0.0012094489f,   0.0012583628f,
    0.0013069024f,  0.0013550463f,   0.0014027846f,   0.0014500867f,
    0.0014968989f,  0.0015431708f,   0.001588889f,    0.0016340982f,
    0.0016788924f,  0.0017233812f,   0.0017676512f,   0.001811742f,
    0.0018556506f,  0.0018993609f,   0.0019428766f,   0.0019862417f,
    0.0020295342f,  0.0020728407f,   0.0021162292f,   0.002159738f,
    0.002203393f,   0.0022472397f,   0.002291374f,    0.002335946f,
    0.002381133f,   0.0024270867f,   0.002473892f,    0.0025215503f,
    0.002570014f,   0.0026192442f,   0.002669266f,    0.0027201772f,
    0.0027720889f,  0.0028250094f,   0.0028787164f,   0.002932677f,
    0.0029860674f,  0.003037906f,    0.0030872694f,   0.0031335193f,
    0.0031764607f,  0.0032163742f,   0.0032539025f,   0.0032898379f,
    0.0033248733f,  0.0033594077f,   0.003393454f,    0.0034266682f,
    0.003458466f,   0.0034881711f,   0.0035151413f,   0.0035388274f,
    0.0035587677f,  0.0035745392f,   0.003585698f,    0.0035917433f,
    0.0035921168f,  0.0035862282f,   0.0035734929f,   0.0035533567f,
    0.0035253004f,  0.003488824f,    0.0034434232f,   0.0033885683f,
    0.0033236993f,  0.0032482317f,   0.003161569f,    0.0030631137f,
    0.002952271f,   0.002828442f,    0.002691016f,    0.002539366f,
    0.0023728486f,  0.0021908141f,   0.0019926182f,   0.0017776311f,
    0.0015452422f,  0.001294856f,    0.0010258856f,   0.00073774566f,
    0.00042984966f, 0.000101611375f, -0.00024754938f, -0.00061819726f,
    -0.001010876f,  -0.0014261082f,  -0.0018643927f,  -0.0023262077f,
    -0.0028120137f, -0.0033222525f,  -0.0038573444f,  -0.0044176783f,
    -0.0050036046f, -0.0056154225f,  -0.006253382f,   -0.0069176913f,
    -0.007608537f,  -0.008326113f,   -0.009070652f,   -0.009842434f,
    -0.010641784f,  -0.011469035f,   -0.012324465f,   -0.013208229f,
    -0.014120301f,  0.015060452f,    0.016028248f,    0.017023105f,
    0.01804436f,    0.019091327f,    0.020163354f,    0.021259822f,
    0.02238013f,    0.023523651f,    0.024689682f,    0.025877414f,
    0.027085919f,   0.028314168f,    0.029561035f,    0.030825328f,
    0.03210579f,    0.033401083f,    0.034709793f,    0.036030397f,
    0.03736127f,    0.038700674f,    0.04004678f,     0.04139767f,
    0.042751342f,   0.044105727f,    0.045458663f,    0.04680789f,
    0.048151065f,   0.04948575f,     0.050809424f,    0.05211947f,
    0.053413205f,   0.05468785f,     0.055940557f,    0.05716837f,
    0.058368254f,   0.059537098f,    0.060671706f,    0.06176882f,
    0.06282511f,    0.0638372f,      0.06480165f,     0.06571495f,
    0.066573545f,   0.06737381f,     0.06811211f,     0.06878474f,
    0.06938798f,    0.069918066f,    0.0703712f,      0.07074356f,
    0.071031265f,   0.071230456f,    0.07133724f,     0.07134774f,
    0.0712581f,     0.07106444f,     0.07076289f,     0.07034954f,
    0.069820456f,   0.06917173f,     0.068399444f,    0.06749978f,
    0.066468984f,   0.06530343f,     0.06399959f,     0.06255405f,
    0.06096343f,    0.059224434f,    0.057333782f,    0.055288248f,
    0.05308465f,    0.05071989f,     0.048190985f,    0.045495056f,
    0.042629346f,   0.03959123f,     0.036378197f,    0.03298786f,
    0.02941797f,    0.0256664f,      0.02173118f,     0.017610487f,
    0.013302664f,   0.008806217f,    0.004119816f,    -0.00075770385f,
    -0.005827337f,  -0.011089906f,   -0.016546056f,   -0.022196246f,
    -0.028040756f,  -0.034079667f,   -0.04031287f,    -0.046740074f,
    -0.053360764f,  -0.060174245f,   -0.067179605f,   -0.07437573f,
    -0.08176127f,   -0.0893347f,     -0.09709423f,    -0.10503791f,
    -0.113163546f,  -0.12146873f,    -0.12995084f,    -0.13860704f,
    -0.1474343f,    -0.15642932f,    -0.16558863f,    -0.17490856f,
    -0.18438517f,   -0.19401434f,    -0.20379174f,    -0.21371283f,
    -0.22377284f,   -0.23396681f,    -0.2442896f,     -0.25473583f,
    -0.26529995f,   -0.2759762f,     -0.28675866f,    -0.29764125f,
    -0.30861768f,   -0.31968153f,    -0.33082622f,    -0.342045f,
    -0.35333094f,   0.364677f,       0.37607598f,     0.38752046f,
    0.39900294f,    0.41051584f,     0.42205137f,     0.43360174f,
    0.44515896f,    0.45671502f,     0.46826184f,     0.4797912f,
    0.49129492f,    0.50276464f,     0.514192f,       0.5255686f,
    0.53688604f,    0.5481359f,      0.5593096f,      0.5703988f,
    0.581395f,      0.5922896f,      0.60307443f,     0.6137409f,
    0.62428075f,    0.6346856f,      0.64494723f,     0.65505755f,
    0.66500837f,    0.6747917f,      0.68439966f,     0.69382447f,
    0.7030584f,     0.71209395f,     0.72092366f,     0.7295403f,
    0.7379366f,     0.74610573f,     0.75404084f,     0.76173526f,
    0.76918256f,    0.7763765f,      0.783311f,       0.7899802f,
    0.7963784f,     0.8025002f,      0.80834043f,     0.81389403f,
    0.81915635f,    0.8241228f,      0.8287892f,      0.83315146f,
    0.8372059f,     0.840949f,       0.8443775f,      0.8474886f,
    0.8502794f,     0.85274756f,     0.85489106f,     0.85670793f,
    0.8581967f,     0.8593559f,      0.86018467f,     0.86068225f,
    0.8608481f,
};

// The mirror half flips sign where the first half's entry 128 or 256 is
// mirrored: P[512] = -P[128] and P[384] = -P[256].
constexpr bool mirrors_with_sign_flip(int i) { return i == 128 || i == 256; }

constexpr std::array<double, kPrototypeLength> build_prototype_window() {
  std::array<double, kPrototypeLength> p{};
  for (int i = 0; i < kHalfPrototype; ++i) {
    const double value = kPrototypeFirstHalf[i];
    p[i] = value;
    p[kPrototypeLength - 1 - i] = mirrors_with_sign_flip(i) ? -value : value;
  }
  return p;
}

constexpr bool synthesis_sign_flipped(int i) { return i != 0 && i % 128 == 0; }

constexpr std::array<double, kWindowLength> build_synthesis_window(
    const std::array<double, kPrototypeLength>& p) {
  std::array<double, kWindowLength> q{};
  for (int i = 0; i < kWindowLength; ++i) q[i] = synthesis_sign_flipped(i) ? -p[i] : p[i];
  return q;
}

constexpr double kMinusTwoPi = -6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kInverseFftSize = 0.015625;         // 1/64
constexpr double kInverseRotationSteps = 0.0078125;  // 1/128

uint8_t reverse_bits(int i) {
  int reversed = 0;
  for (int bit = 0; bit < kFftBits; ++bit) reversed |= ((i >> bit) & 1) << (kFftBits - 1 - bit);
  return static_cast<uint8_t>(reversed);
}

}  // namespace

constexpr std::array<double, kPrototypeLength> kPrototypeWindow = build_prototype_window();
constexpr std::array<double, kWindowLength> kSynthesisWindow =
    build_synthesis_window(kPrototypeWindow);

void fill_constant_tables(constant_tables& tables) {
  for (int i = 0; i < kFftSize; ++i) tables.bit_reversal[i] = reverse_bits(i);
  for (int j = 0; j < kTwiddles; ++j) {
    const double angle = j * kMinusTwoPi * kInverseFftSize;
    tables.twiddles[j] = {std::cos(angle), std::sin(angle)};
  }
  for (int i = 0; i < kFftSize; ++i) {
    const double angle = i * kPi * kInverseRotationSteps;
    tables.half_sine[i] = 0.5 * std::sin(angle);
    tables.half_cosine[i] = 0.5 * std::cos(angle);
  }
  tables.kernels = processor_has_avx512() ? kernel_form::avx512
                   : processor_has_avx2() ? kernel_form::avx2
                                          : kernel_form::baseline;
}

}  // namespace tavr::joc

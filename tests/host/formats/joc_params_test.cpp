#include "host/formats/joc_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host/error_text.h"

namespace tavr::host {
namespace {

using testing::error_of;

std::string list(const std::string& entry) {
  std::string text = "[";
  for (int i = 0; i < kJocObjects; ++i) text += (i ? "," : "") + entry;
  return text + "]";
}

// A frame whose object 0 is active with one band, and `extra` members.
std::string frame(const std::string& matrix_value = "0.5", const std::string& extra = "") {
  std::string matrix = "[[[[" + matrix_value + "],[0],[0],[0],[0]]]";
  for (int i = 1; i < kJocObjects; ++i) matrix += ",[]";
  return R"({"object_mask": 1, "num_bands": )" + list("1") + R"(, "n_dpoints": )" + list("1") +
         R"(, "slope_idx": )" + list("0") + R"(, "offset_ts": )" + list("[0,0]") + R"(, "matrix": )" + matrix +
         "]" + extra + "}";
}

std::string params(const std::string& frames) {
  return R"({"format": "tavrine-joc-params", "frames": [)" + frames + "]}";
}

TEST(JocParams, GainsThatCouldOverflowTheOutputAreRefusedNamingTheField) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {params(frame("0.5", R"(, "clipgain": 1.7976931348623157e308)")),
       "p.json: frames[0].clipgain: 1.7976931348623157e+308 is outside -1000 to 1000"},
      {params(frame("1e300")), "p.json: frames[0].matrix[0][0][0][0]: 1e+300 is outside -1000 to 1000"},
      {params(frame("0.5", R"(, "output_scale": 3e38)")), "frames[0].output_scale: 3e+38 is outside"},
      {params(frame("0.5", R"(, "phase_new": -2000)")), "frames[0].phase_new: -2000 is outside"},
      {params(frame("0.5", R"(, "clipgain": "loud")")), "frames[0].clipgain: \"loud\" is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = error_of([&] { parse_joc_params(c.text, "p.json"); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  const std::vector<joc_frame_params> read = parse_joc_params(params(frame("-1000", R"(, "clipgain": 1000)")), "p.json");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].clipgain, 1000.0);
  EXPECT_EQ(read[0].matrix[0], -1000.0);
}

// 200,000 empty frames would take gigabytes decoded; the count is checked first.
TEST(JocParams, AFrameCountOtherThanTheAudiosIsRefusedBeforeDecoding) {
  std::string frames = "{}";
  for (int i = 1; i < 200000; ++i) frames += ",{}";
  const std::string message = error_of([&] { parse_joc_params(params(frames), "p.json", 2); });
  EXPECT_NE(message.find("p.json: frames: 200000 frames of parameters for 2 frames of 1536 samples"),
            std::string::npos)
      << message;
  EXPECT_EQ(parse_joc_params(params(frame() + "," + frame()), "p.json", 2).size(), 2u);
}

// A file's frames are all checked when it is read, then decoded one by one as
// the render asks for them, equal to the frames decoded at once.
TEST(JocParams, FramesReadFromAFileAreCheckedAtOnceAndDecodedOnDemand) {
  const std::string path = ::testing::TempDir() + "joc_params_frames.json";
  const std::string text = params(frame("0.25") + "," + frame("-0.5", R"(, "clipgain": 0.5)"));
  std::ofstream(path) << text;
  const joc_param_frames frames = read_joc_param_frames(path, 2);
  const std::vector<joc_frame_params> decoded = parse_joc_params(text, path);
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].matrix, decoded[i].matrix);
    EXPECT_EQ(frames[i].clipgain, decoded[i].clipgain);
  }
  std::ofstream(path) << params(frame() + "," + frame("0.5", R"(, "clipgain": 1e9)"));
  const std::string message = error_of([&] { read_joc_param_frames(path, 2); });
  EXPECT_NE(message.find("frames[1].clipgain: 1e+09 is outside"), std::string::npos) << message;
  std::remove(path.c_str());
}

// A file is read as it streams, frame by frame, yet its frames and its faults
// are those of the whole text parsed at once: the frames are found wherever
// the members and spaces put them, and each fault has the same message.
TEST(JocParams, AStreamedFileReadsAsItsWholeText) {
  const std::string path = ::testing::TempDir() + "joc_params_streamed.json";
  const std::string tricky = frame("0.75", R"(, "note": "} { \" ] [", "clipgain": 2e-1)");
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"spaces and newlines", "\n {\n\t\"format\" :\"tavrine-joc-params\" ,\r\n \"frames\" : [ " + frame() + " ,\n" +
                                  tricky + "\n ] } \n"},
      {"frames before format, a number before a closing brace",
       R"({"frames": [)" + frame("0.5", R"(, "output_scale": 0.5)") + "," + frame("1e-3") +
           R"(], "format": "tavrine-joc-params"})"},
      {"the last of two frames lists", R"({"format": "tavrine-joc-params", "frames": [1, 2], "frames": [)" +
                                           frame("0.125") + "," + tricky + "]}"},
      {"other members beside", R"({"extra": {"frames": [3]}, "format": "tavrine-joc-params", "frames": [)" +
                                   frame() + "," + frame("-0.5") + "]}"},
      {"a list after the frames list", R"({"format": "tavrine-joc-params", "frames": [)" + frame() + "," +
                                           frame("0.25") + R"(], "after": [{"object_mask": 1}, 2]})"},
      {"trailing text", params(frame() + "," + frame()) + " x"},
      {"a frame that is not an object", params(frame() + ", [1]")},
      {"nesting too deep inside a frame", params(frame() + "," + frame("0.5", R"(, "deep": )" + deep))},
      {"a syntax fault before nesting too deep", R"({"format": , "frames": )" + deep + "}"},
      {"a syntax fault in the last frame", params(frame() + "," + frame("0.5,")) },
      {"a number beyond double", params(frame() + "," + frame("1e400"))},
      {"another format", R"({"format": "other", "frames": [{}, {}]})"},
      {"too few frames", params(frame())},
      {"an empty file", ""},
      {"a list for a document", "[1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const std::string expected = error_of([&] { parse_joc_params(c.text, path, 2); });
    const std::string streamed = error_of([&] { read_joc_param_frames(path, 2); });
    EXPECT_EQ(streamed, expected);
    if (expected != "no error") continue;
    const joc_param_frames frames = read_joc_param_frames(path, 2);
    const std::vector<joc_frame_params> whole = parse_joc_params(c.text, path, 2);
    ASSERT_EQ(frames.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const joc_frame_params read = frames[i];
      EXPECT_EQ(read.object_mask, whole[i].object_mask);
      EXPECT_EQ(read.num_bands, whole[i].num_bands);
      EXPECT_EQ(read.matrix, whole[i].matrix);
      EXPECT_EQ(read.clipgain, whole[i].clipgain);
      EXPECT_EQ(read.output_scale, whole[i].output_scale);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tavr::host

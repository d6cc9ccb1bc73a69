// tavr-render binaural: an ADM BWF file or a JSON scene to two ears with the
// SOFA binaural renderer.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "host/design/field_fit.h"
#include "host/host_error.h"
#include "host/design/kernel_design.h"
#include "host/rendering/render.h"
#include "host/formats/input_limits.h"
#include "host/formats/table_folder.h"
#include "render/command_line.h"
#include "render/scene_input.h"
#include "render/subcommands.h"

namespace tavr::render {
namespace {

constexpr const char* kDefaultSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
constexpr double kMaxTailSeconds = 60.0;
constexpr double kMaxDistanceScale = 100.0;
constexpr uint32_t kEarMask = 0x3;  // front left and right: the ears as a stereo pair

const option_spec kOptions[] = {
    {"field", true},      {"sofa", true},          {"kernels", true}, {"adm", true},
    {"programme", true},  {"scene", true},         {"in", true},      {"out", true},
    {"format", true},     {"room", true},          {"room-size", true}, {"listener", true},
    {"reflectance", true}, {"distance-scale", true}, {"tail", true}, {"threads", true},
    {"quiet", false},     {"gain", true}};

constexpr const char* kHelp =
    "usage: tavr-render binaural [--field DIR | --sofa FILE] [--kernels DIR]\n"
    "                            (--adm FILE [--programme ID] | --scene FILE --in FILE)\n"
    "                            [--room small|medium|large|none |\n"
    "                             --room-size X,Y,Z --listener X,Y,Z [--reflectance R[,R...]]]\n"
    "                            [--distance-scale M] [--tail S] --out FILE [--format F]\n"
    "                            [--gain DB] [--threads N] [--quiet]\n"
    "\n"
    "Renders the objects of a scene to two ears (a 2-channel WAV, left ear first) with the\n"
    "SOFA binaural renderer: each object is a source at its position, with six first-order\n"
    "wall reflections and the late reverberation of the room. Jumps take effect at once;\n"
    "interpolated moves are restated every 512 samples, each update cross-faded. LFE\n"
    "channels feed both ears below 180 Hz. The output is aligned with the input (the\n"
    "renderer's 961-sample latency is drained) and lasts the input plus the tail; it is\n"
    "written as it is rendered, so memory does not grow with the length. Every handle of\n"
    "16 sources runs its own copy of the room's late reverberator.\n"
    "\n"
    "options:\n"
    "  --field DIR        the HRTF field folder (written by 'tavr-render fit')\n"
    "  --sofa FILE        fit the field to FILE now (default, without --field:\n"
    "                     /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa)\n"
    "  --kernels DIR      the kernel folder (written by 'tavr-render kernels');\n"
    "                     default: the designed kernel set\n";

constexpr const char* kRoomHelp =
    "  --room NAME        small (4 x 5 x 2.7 m), medium (6 x 8 x 3 m, the default), large\n"
    "                     (12 x 16 x 6 m) or none (no reflections, no reverberation); a JSON\n"
    "                     scene's own room is used when no room option is given\n"
    "  --room-size X,Y,Z  a room of this size in metres (x across, y front to back, z up) ...\n"
    "  --listener X,Y,Z   ... with the listener here, metres from the left, front, floor corner\n"
    "  --reflectance R    wall reflection gain, one value or six (x = 0, x = X, y = 0, y = Y,\n"
    "                     floor, ceiling); default 0.5\n"
    "  --distance-scale M metres that a scene distance of 1 stands for (default 2)\n"
    "  --tail S           seconds rendered after the audio ends (default 2)\n"
    "  -h, --help         this text\n";

std::vector<double> parse_numbers(const arguments& args, const std::string& name) {
  const std::string text = args.required(name);
  std::vector<double> values;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    std::size_t used = 0;
    double value = 0.0;
    try {
      value = std::stod(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != part.size() || !std::isfinite(value)) {
      throw usage_error("--" + name + ": '" + part + "' is not a number");
    }
    values.push_back(value);
  }
  return values;
}

std::array<double, 3> parse_triple(const arguments& args, const std::string& name) {
  const std::vector<double> values = parse_numbers(args, name);
  if (values.size() != 3) throw usage_error("--" + name + ": '" + args.required(name) + "' is not X,Y,Z");
  return {values[0], values[1], values[2]};
}

host::scene_room room_from_options(const arguments& args) {
  host::scene_room room;
  room.size = parse_triple(args, "room-size");
  room.listener = parse_triple(args, "listener");
  for (std::size_t k = 0; k < 3; ++k) {
    if (!(room.size[k] >= host::kMinRoomMetres && room.size[k] <= host::kMaxRoomMetres)) {
      throw usage_error("--room-size: " + args.required("room-size") + " must lie from " +
                        host::shortest_number(host::kMinRoomMetres) + " to " +
                        host::shortest_number(host::kMaxRoomMetres) + " m on each axis");
    }
    if (!(room.listener[k] > 0.0 && room.listener[k] < room.size[k])) {
      throw usage_error("--listener: " + args.required("listener") + " is not inside the room");
    }
  }
  if (args.has("reflectance")) {
    const std::vector<double> values = parse_numbers(args, "reflectance");
    if (values.size() != 1 && values.size() != 6) throw usage_error("--reflectance: give one value or six");
    for (std::size_t wall = 0; wall < 6; ++wall) {
      const double r = values[values.size() == 1 ? 0 : wall];
      if (r < 0.0 || r > 1.0) throw usage_error("--reflectance: " + host::shortest_number(r) + " is outside 0 to 1");
      room.wall_reflectance[wall] = r;
    }
  } else {
    room.wall_reflectance.fill(0.5);
  }
  return room;
}

host::room_setup choose_room(const arguments& args, const host::scene& scene) {
  const bool custom = args.has("room-size") || args.has("listener") || args.has("reflectance");
  if (args.has("room") && custom) throw usage_error("give either --room or --room-size with --listener");
  if (custom) {
    if (!args.has("room-size") || !args.has("listener")) {
      throw usage_error("--room-size and --listener go together");
    }
    return host::room_from_scene(room_from_options(args));
  }
  if (args.has("room")) {
    try {
      return host::room_preset(args.required("room"));
    } catch (const host::host_error& error) {
      throw usage_error(error.what());
    }
  }
  return scene.room ? host::room_from_scene(*scene.room) : host::room_preset("medium");
}

}  // namespace

int run_binaural(std::span<const std::string> words) {
  const arguments args(words, kOptions, 0);
  if (args.help()) {
    std::fputs(kHelp, stdout);
    std::fputs(kSceneOptionsHelp, stdout);
    std::fputs(kRunOptionsHelp, stdout);
    std::fputs(kRoomHelp, stdout);
    return 0;
  }
  if (args.has("field") && args.has("sofa")) throw usage_error("give either --field or --sofa");
  const std::string out = args.required("out");
  const host::wav_options options_given = output_options(
      args, "the field or kernel tables, the room or the scene's gains (or --gain) are out of the renderer's range");
  host::check_file_destination(out, inputs_of(args, {"--adm", "--scene", "--in", "--sofa", "--kernels", "--field"}));
  const double tail = args.number("tail", 2.0, 0.0, kMaxTailSeconds);
  const double distance_scale = args.number("distance-scale", 2.0, 1e-3, kMaxDistanceScale);

  const scene_input input = read_scene_input(args, "binaural", host::binaural_response);
  const host::room_setup room = choose_room(args, input.scene);
  const host::kernel_set kernels =
      args.has("kernels") ? host::load_kernel_folder(args.required("kernels")) : host::design_kernel_set();
  const host::hrtf_field field = args.has("field")
                                     ? host::load_field_folder(args.required("field"))
                                     : host::fit_sofa_file(args.value("sofa").value_or(kDefaultSofa), kernels);
  host::binaural_settings settings;
  settings.kernels = &kernels;
  settings.field = &field;
  settings.room = room;
  settings.tail_seconds = tail;
  settings.distance_scale = distance_scale;
  settings.threads = thread_count(args, kMaxRenderThreads);
  host::wav_options options = options_given;
  options.channel_mask = kEarMask;
  host::wav_writer writer(out, 2, host::kSampleRate, options);
  host::progress progress("binaural", args.has("quiet"));
  host::render_stats stats;
  host::render_binaural(input.scene, *input.audio, settings, writer, &progress, &stats);
  const host::wav_result written = writer.finish();
  print_output_warnings("binaural", out, options, written);
  const std::size_t sources = input.scene.objects.size();
  print_summary(out, "2 ears, " + std::to_string(sources) + (sources == 1 ? " source" : " sources"), stats,
                written);
  return 0;
}

}  // namespace tavr::render
